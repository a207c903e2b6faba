/*
 * Turns `key = value` text from a config file or a flag into fields of TServiceSettings, and
 * checks the finished settings before a sensor starts. ApplySetting is the one entry for a single
 * pair: it trims both sides, picks the field by key, and parses numbers, durations, switches and
 * thumbprints, checking numbers against the shared kBounds table through SettingBounds.
 * LoadSettingsFile caps the file and each line, then feeds each non-comment line to ApplySetting
 * and stops at the first error. ValidateSettings later rechecks every bounded field through the
 * same table, so values set in code are held to the same ranges.
 */
#include "service/settings.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <utility>

#include "tools/fs.h"

namespace {

// The one table of bounds: a value from a config file, a flag or a caller is checked against it.
// A numeric key missing here is bounded only by its field's type.
struct RSettingRow {
  // Key and inclusive range; SettingBounds hands out a pointer to this member, which lives as long
  // as the program.
  RSettingBounds bounds;
  // Reads the row's field widened to long long, so ValidateSettings can check fields of different
  // types with one loop.
  long long (*get)(const TServiceSettings&);
};
// One day in milliseconds: 86,400,000.
constexpr long long kDayMs = 24ll * 3600 * 1000;
// Rows are searched linearly by key, and ValidateSettings reports the first failing row in this
// order. The keep_sent row is in seconds, though its text in a file is a duration.
const RSettingRow kBounds[] = {
    {{"tick_ms", 10, kDayMs}, [](const TServiceSettings& s) -> long long { return s.tick_ms; }},
    {{"connect_timeout_ms", 1, 3600 * 1000},
     [](const TServiceSettings& s) -> long long { return s.connect_timeout_ms; }},
    {{"read_timeout_ms", 1, 3600 * 1000},
     [](const TServiceSettings& s) -> long long { return s.read_timeout_ms; }},
    {{"upload_batches", 1, 100000},
     [](const TServiceSettings& s) -> long long { return s.upload_batches; }},
    {{"upload_budget_ms", 0, kDayMs},
     [](const TServiceSettings& s) -> long long { return s.upload_budget_ms; }},
    {{"keep_sent", 0, 3650ll * 86400},
     [](const TServiceSettings& s) -> long long { return s.keep_sent_s; }},
    {{"max_db_mb", 0, 1ll << 22},  // 4 TiB
     [](const TServiceSettings& s) -> long long { return s.max_db_mb; }},
    {{"enrich_rows", 1, 100000},
     [](const TServiceSettings& s) -> long long { return s.enrich_rows; }},
    {{"enrich_threads", 1, 64},
     [](const TServiceSettings& s) -> long long { return s.enrich_threads; }},
    {{"enrich_budget_ms", 0, kDayMs},
     [](const TServiceSettings& s) -> long long { return s.enrich_budget_ms; }},
    {{"log_max_bytes", 0, 1ll << 30},
     [](const TServiceSettings& s) -> long long {
       return static_cast<long long>(s.log_max_bytes);
     }},
    // Every start lists each rotated file and every rotation renames them all.
    {{"log_keep", 0, 100}, [](const TServiceSettings& s) -> long long { return s.log_keep; }},
    {{"hash_max_mb", 1, 65536},
     [](const TServiceSettings& s) -> long long { return s.hash_max_mb; }},
};

// A config file larger than this, or a line longer, is refused before it is parsed: a setting
// never needs more, and a giant one would cost its size many times over in copies and messages.
constexpr size_t kMaxConfigBytes = 1 << 20;
// Counted before trimming, so blanks around a line count towards this limit.
constexpr size_t kMaxLineBytes = 4096;
// A value quoted in an error is cut to this many bytes.
constexpr size_t kQuotedBytes = 64;

// Example: a 100-byte value becomes its first 64 bytes followed by "...".
std::string Quoted(const std::string& value) {
  return value.size() <= kQuotedBytes ? value : value.substr(0, kQuotedBytes) + "...";
}

oskel::Status OutOfRange(const RSettingBounds& b, const std::string& value) {
  return oskel::Status::Error("setting " + std::string(b.key) + ": " + Quoted(value) +
                              " is out of range (" + std::to_string(b.min) + " to " +
                              std::to_string(b.max) + ")");
}

// Strips spaces, tabs, CR and LF at both ends, so CRLF lines parse like LF ones; "  a b \n" gives
// "a b", and an all-blank string gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

template <typename T>
bool ParseNumber(const std::string& text, T* out) {
  // from_chars takes no leading blanks or '+', and an empty text gives an error, so both are
  // refused.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be consumed: "12x" is refused, not read as 12.
  return ec == std::errc() && p == text.data() + text.size();
}

// A duration: a number of seconds, or a number followed by s, m, h or d.
oskel::Status Duration(const std::string& key, const std::string& text, long long* seconds) {
  // Example: "2d" sets factor 86400 and leaves "2"; text with no known suffix keeps all its
  // characters and is read as seconds.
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
    // A factor of 0 only marks "no suffix" and is reset to 1 before any arithmetic.
    if (factor != 0)
      digits.pop_back();
    else
      factor = 1;
  }
  long long n = 0;
  if (!ParseNumber(digits, &n) || n < 0) {
    return oskel::Status::Error("setting " + key + ": \"" + Quoted(text) +
                                "\" is not a duration (seconds, or a number with s, m, h or d)");
  }
  const RSettingBounds* b = SettingBounds(key);
  // Testing n against max / factor avoids overflowing n * factor: for keep_sent, max is
  // 315,360,000 s, so "3650d" passes (3650 is not above 315,360,000 / 86400) and "3651d" is out of
  // range.
  if (b != nullptr && (n > b->max / factor || n * factor < b->min)) return OutOfRange(*b, text);
  *seconds = n * factor;
  return oskel::Status::Ok();
}

// A switch: true, false, yes, no, on, off, 1 or 0.
oskel::Status Switch(const std::string& key, const std::string& text, bool* out) {
  // Matching is exact and case-sensitive: "True" or "YES" is refused.
  for (const char* yes : {"true", "yes", "on", "1"}) {
    if (text == yes) {
      *out = true;
      return oskel::Status::Ok();
    }
  }
  for (const char* no : {"false", "no", "off", "0"}) {
    if (text == no) {
      *out = false;
      return oskel::Status::Ok();
    }
  }
  return oskel::Status::Error("setting " + key + ": \"" + Quoted(text) +
                              "\" is not true or false");
}

// A certificate's SHA-1 thumbprint as Windows shows it: 40 hex digits, in either case, blanks and
// colons between them allowed (certmgr and PowerShell write it so); kept as 40 upper-case digits.
oskel::Status Thumbprint(const std::string& key, const std::string& text, std::string* out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    // Any other character empties the digits, so the size test below fails for every non-empty
    // text.
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      digits.clear();
      break;
    }
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Empty text passes and stores "", meaning no thumbprint.
  if (digits.size() != 40 && !text.empty()) {
    return oskel::Status::Error("setting " + key + ": \"" + Quoted(text) +
                                "\" is not a certificate thumbprint (40 hex digits)");
  }
  *out = digits;
  return oskel::Status::Ok();
}

// A token file is small; a larger one is not a token.
constexpr std::uint64_t kMaxTokenBytes = 4096;

}  // namespace

// Keys without a row (text, switch and thumbprint settings) give nullptr, and callers then skip
// the range checks.
const RSettingBounds* SettingBounds(const std::string& key) {
  for (const RSettingRow& row : kBounds) {
    if (key == row.bounds.key) return &row.bounds;
  }
  return nullptr;
}

// Starts from the struct's member defaults and sets only the two paths; db_named and log_named
// stay false, marking those paths as defaults.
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

oskel::Status ApplySetting(const std::string& key_text, const std::string& value_text,
                           TServiceSettings* s) {
  // The same trimming whether the text comes from a file or a flag.
  const std::string key = Trim(key_text);
  const std::string value = Trim(value_text);
  // The field keeps its value unless the whole text is a number within the key's bounds.
  auto number = [&](auto* field) {
    // Parses into a copy, so any refusal leaves the field unchanged.
    auto parsed = *field;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    const RSettingBounds* b = SettingBounds(key);
    // A full-length number that is too big for the field's type is reported as out of range with
    // the key's bounds rather than as "not a number", e.g. a 20-digit tick_ms.
    if (ec == std::errc::result_out_of_range && p == value.data() + value.size() && b != nullptr) {
      return OutOfRange(*b, value);
    }
    if (ec != std::errc() || p != value.data() + value.size()) {
      return oskel::Status::Error("setting " + key + ": \"" + Quoted(value) +
                                  "\" is not a number");
    }
    // The long double casts let one comparison serve signed fields and the unsigned log_max_bytes.
    // A "-1" for that field already fails above as not a number.
    if (b != nullptr &&
        (static_cast<long double>(parsed) < b->min || static_cast<long double>(parsed) > b->max)) {
      return OutOfRange(*b, value);
    }
    *field = parsed;
    return oskel::Status::Ok();
  };
  // Path and URL settings are stored as given; only ValidateSettings and CheckUploadCredentials
  // look at them later.
  if (key == "db") {
    s->db = value;
    s->db_named = true;
  } else if (key == "log") {
    s->log = value;
    s->log_named = true;
  } else if (key == "collector")
    s->collector = value;
  else if (key == "replay")
    s->replay = value;
  else if (key == "upload_token_file")
    s->upload_token_file = value;
  else if (key == "upload_client_cert")
    s->upload_client_cert = value;
  else if (key == "upload_client_key")
    s->upload_client_key = value;
  else if (key == "upload_ca_file")
    s->upload_ca_file = value;
  else if (key == "upload_client_cert_thumbprint")
    return Thumbprint(key, value, &s->upload_client_cert_thumbprint);
  else if (key == "upload_gzip")
    return Switch(key, value, &s->upload_gzip);
  else if (key == "upload_event_id")
    return Switch(key, value, &s->upload_event_id);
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
    return oskel::Status::Error("unknown setting \"" + Quoted(key) + "\"");
  // Only the text branches reach here; every other branch returns its parser's status.
  return oskel::Status::Ok();
}

oskel::Status LoadSettingsFile(const std::string& path, TServiceSettings* settings) {
  // Binary mode keeps CR bytes, which Trim removes from each line.
  std::ifstream in(path, std::ios::binary);
  if (!in) return oskel::Status::Error("cannot read config file " + path);
  // Reading one byte past the cap detects an oversized file without reading all of it.
  std::string text(kMaxConfigBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Only bad() is an error: a short file sets eof and fail, and gcount then gives the bytes
  // actually read.
  if (in.bad()) return oskel::Status::Error("cannot read config file " + path);
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxConfigBytes) {
    return oskel::Status::Error("config file " + path + " is larger than " +
                                std::to_string(kMaxConfigBytes >> 20) + " MiB");
  }
  int number = 0;
  // Earlier lines stay applied when a later one fails. A final newline ends the loop without
  // counting an empty extra line.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Blank and comment lines are counted too, so the number in an error matches the file's line.
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (end - start > kMaxLineBytes) {
      return oskel::Status::Error(where + "the line is longer than " +
                                  std::to_string(kMaxLineBytes) + " bytes");
    }
    const std::string t = Trim(text.substr(start, end - start));
    start = end + 1;
    if (t.empty() || t[0] == '#') continue;
    // The split is at the first '=', so a value may itself contain '='; an empty key reaches
    // ApplySetting and is an unknown setting.
    size_t eq = t.find('=');
    if (eq == std::string::npos) return oskel::Status::Error(where + "expected key = value");
    oskel::Status s = ApplySetting(t.substr(0, eq), t.substr(eq + 1), settings);
    if (!s.ok()) return oskel::Status::Error(where + s.message());
  }
  return oskel::Status::Ok();
}

long UploadBudgetMs(const TServiceSettings& s) {
  // With the default tick of 60000 ms the budget is 30000 ms.
  return s.upload_budget_ms > 0 ? s.upload_budget_ms : s.tick_ms / 2;
}

long EnrichBudgetMs(const TServiceSettings& s) {
  // With a 60000 ms tick: 60000 * 2 * 9 / 10 = 108000 ms. At the largest tick (one day) the
  // product is 1,555,200,000, which still fits a 32-bit long.
  return s.enrich_budget_ms > 0 ? s.enrich_budget_ms : s.tick_ms * 2 * 9 / 10;
}

oskel::Status ReadUploadToken(const std::string& path, std::string* token) {
  std::string text;
  oskel::Status st = oskel::ReadPrivateFile(path, &text, kMaxTokenBytes);
  if (!st.ok()) return oskel::Status::Error("upload_token_file: " + st.message());
  text = Trim(text);
  if (text.empty()) return oskel::Status::Error("upload_token_file: " + path + " holds no token");
  // Visible ASCII only: the token goes into a header line as it is.
  for (char c : text) {
    // Inner blanks or line breaks are refused, as are bytes of 0x80 and above, whether char is
    // signed (negative, below 0x21) or unsigned (above 0x7e).
    if (c < 0x21 || c > 0x7e) {
      return oskel::Status::Error("upload_token_file: " + path +
                                  " holds more than one token or a character a token cannot have");
    }
  }
  *token = std::move(text);
  return oskel::Status::Ok();
}

oskel::Status CheckUploadCredentials(const TServiceSettings& s) {
  std::string content;
  if (!s.upload_token_file.empty()) {
    // Goes through ReadUploadToken, so the start-up check refuses exactly what the upload would.
    oskel::Status st = ReadUploadToken(s.upload_token_file, &content);
    if (!st.ok()) return st;
  }
  if (!s.upload_client_key.empty()) {
    // The key must pass the owner-only checks of ReadPrivateFile and is capped at 1 MiB; its
    // content is read only to be checked and is then dropped.
    oskel::Status st = oskel::ReadPrivateFile(s.upload_client_key, &content, 1 << 20);
    if (!st.ok()) return oskel::Status::Error("upload_client_key: " + st.message());
  }
  // Each pair holds a reference to the string in s, which outlives the loop.
  for (const auto& [key, path] : {std::pair<const char*, const std::string&>{
                                      "upload_client_cert", s.upload_client_cert},
                                  {"upload_ca_file", s.upload_ca_file}}) {
    if (path.empty()) continue;
    oskel::Status st = oskel::ReadWholeFile(path, &content);
    if (!st.ok()) return oskel::Status::Error(std::string(key) + ": " + st.message());
  }
  return oskel::Status::Ok();
}

oskel::Status ValidateSettings(const TServiceSettings& s) {
  if (s.db.empty()) return oskel::Status::Error("setting db is empty");
  for (const RSettingRow& row : kBounds) {
    // Rechecks values that did not come through ApplySetting, such as the struct's defaults or
    // fields set in code.
    const long long v = row.get(s);
    if (v < row.bounds.min || v > row.bounds.max) return OutOfRange(row.bounds, std::to_string(v));
  }
  if (s.collector.rfind("http://", 0) != 0 && s.collector.rfind("https://", 0) != 0) {
    return oskel::Status::Error("setting collector must be an http:// or https:// URL");
  }
  // Refuses a certificate without its key and a key without its certificate.
  if (s.upload_client_cert.empty() != s.upload_client_key.empty()) {
    return oskel::Status::Error(
        "settings upload_client_cert and upload_client_key go together: give both or neither");
  }
#ifndef _WIN32
  if (!s.upload_client_cert_thumbprint.empty()) {
    return oskel::Status::Error(
        "setting upload_client_cert_thumbprint is for Windows (its machine store); on Linux give "
        "upload_client_cert and upload_client_key");
  }
#else
  // WinHTTP takes its certificates from the system's stores, and this build has no zlib.
  for (const auto& [key, given] :
       {std::pair{"upload_client_cert", !s.upload_client_cert.empty()},
        {"upload_client_key", !s.upload_client_key.empty()},
        {"upload_ca_file", !s.upload_ca_file.empty()}, {"upload_gzip", s.upload_gzip}}) {
    // The first setting given, in the list's order, is the one named in the error.
    if (given) {
      return oskel::Status::Error(std::string("setting ") + key +
                                  " is not supported on Windows yet");
    }
  }
#endif
  return oskel::Status::Ok();
}
