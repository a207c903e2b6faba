#include "service/settings.h"

#include <charconv>
#include <fstream>

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

template <typename T>
bool ParseNumber(const std::string& text, T* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

// A duration: a number of seconds, or a number followed by s, m, h or d.
oskel::Status Duration(const std::string& key, const std::string& text, long long* seconds) {
  long long factor = 1;
  std::string digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 's':
        factor = 1;
        break;
      case 'm':
        factor = 60;
        break;
      case 'h':
        factor = 3600;
        break;
      case 'd':
        factor = 86400;
        break;
      default:
        factor = 0;
    }
    if (factor != 0)
      digits.pop_back();
    else
      factor = 1;
  }
  long long n = 0;
  if (!ParseNumber(digits, &n) || n < 0 || n > (1ll << 40) / factor) {
    return oskel::Status::Error("setting " + key + ": \"" + text +
                                "\" is not a duration (seconds, or a number with s, m, h or d)");
  }
  *seconds = n * factor;
  return oskel::Status::Ok();
}

}  // namespace

TServiceSettings DefaultSettings() {
  TServiceSettings s;
#ifdef _WIN32
  s.db = "D:\\My Project\\Oskel_Travune\\data.db";
  s.log = "D:\\log.txt";
#else
  s.db = "/var/lib/oskel/data.db";
  s.log = "/var/log/oskel/log.txt";
#endif
  return s;
}

oskel::Status ApplySetting(const std::string& key, const std::string& value, TServiceSettings* s) {
  auto number = [&](auto* field) {
    if (!ParseNumber(value, field)) {
      return oskel::Status::Error("setting " + key + ": \"" + value + "\" is not a number");
    }
    return oskel::Status::Ok();
  };
  if (key == "db")
    s->db = value;
  else if (key == "log")
    s->log = value;
  else if (key == "collector")
    s->collector = value;
  else if (key == "replay")
    s->replay = value;
  else if (key == "tick_ms")
    return number(&s->tick_ms);
  else if (key == "connect_timeout_ms")
    return number(&s->connect_timeout_ms);
  else if (key == "read_timeout_ms")
    return number(&s->read_timeout_ms);
  else if (key == "upload_batches")
    return number(&s->upload_batches);
  else if (key == "enrich_rows")
    return number(&s->enrich_rows);
  else if (key == "upload_budget_ms")
    return number(&s->upload_budget_ms);
  else if (key == "keep_sent")
    return Duration(key, value, &s->keep_sent_s);
  else if (key == "max_db_mb")
    return number(&s->max_db_mb);
  else if (key == "enrich_threads")
    return number(&s->enrich_threads);
  else if (key == "enrich_budget_ms")
    return number(&s->enrich_budget_ms);
  else if (key == "hash_max_mb")
    return number(&s->hash_max_mb);
  else if (key == "log_max_bytes")
    return number(&s->log_max_bytes);
  else if (key == "log_keep")
    return number(&s->log_keep);
  else
    return oskel::Status::Error("unknown setting \"" + key + "\"");
  return oskel::Status::Ok();
}

oskel::Status LoadSettingsFile(const std::string& path, TServiceSettings* settings) {
  std::ifstream in(path);
  if (!in) return oskel::Status::Error("cannot read config file " + path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      return oskel::Status::Error(path + ":" + std::to_string(number) + ": expected key = value");
    }
    oskel::Status s = ApplySetting(Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)), settings);
    if (!s.ok())
      return oskel::Status::Error(path + ":" + std::to_string(number) + ": " + s.message());
  }
  return oskel::Status::Ok();
}

long UploadBudgetMs(const TServiceSettings& s) {
  return s.upload_budget_ms > 0 ? s.upload_budget_ms : s.tick_ms / 2;
}

long EnrichBudgetMs(const TServiceSettings& s) {
  return s.enrich_budget_ms > 0 ? s.enrich_budget_ms : s.tick_ms * 2 * 9 / 10;
}

oskel::Status ValidateSettings(const TServiceSettings& s) {
  if (s.db.empty()) return oskel::Status::Error("setting db is empty");
  if (s.tick_ms < 10) return oskel::Status::Error("setting tick_ms must be at least 10");
  if (s.connect_timeout_ms <= 0 || s.read_timeout_ms <= 0) {
    return oskel::Status::Error("time-outs must be positive");
  }
  if (s.upload_batches < 1)
    return oskel::Status::Error("setting upload_batches must be at least 1");
  if (s.enrich_rows < 1) return oskel::Status::Error("setting enrich_rows must be at least 1");
  if (s.enrich_threads < 1 || s.enrich_threads > 64) {
    return oskel::Status::Error("setting enrich_threads must be from 1 to 64");
  }
  if (s.upload_budget_ms < 0) {
    return oskel::Status::Error("setting upload_budget_ms must not be negative");
  }
  if (s.max_db_mb < 0) return oskel::Status::Error("setting max_db_mb must not be negative");
  if (s.enrich_budget_ms < 0) {
    return oskel::Status::Error("setting enrich_budget_ms must not be negative");
  }
  if (s.hash_max_mb < 1 || s.hash_max_mb > 65536) {
    return oskel::Status::Error("setting hash_max_mb must be from 1 to 65536");
  }
  if (s.log_keep < 0) return oskel::Status::Error("setting log_keep must not be negative");
  if (s.collector.rfind("http://", 0) != 0 && s.collector.rfind("https://", 0) != 0) {
    return oskel::Status::Error("setting collector must be an http:// or https:// URL");
  }
  return oskel::Status::Ok();
}
