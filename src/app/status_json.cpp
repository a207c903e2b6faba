/*
 * Turns the sensor's plain-text status file and the store's counts into a health verdict and a
 * one-line JSON object. ParseSensorLines reads each known label's line into RSensorLines, taking
 * numbers out with NumberAfter; JudgeHealth and StatusJson each parse the same text on their own.
 * The JSON is built by appending: Key puts a comma before each member unless the last character
 * opened an object, so each object is opened with '{' before its first key.
 */
#include "app/status_json.h"

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "json/json_text.h"

namespace oskel::app {

namespace {

// The sensor's status file: one "label: value" line each (docs/FORMATS.md, `<db>-status`).
struct RSensorLines {
  std::string as_of, upload_time, upload_result, process_source;
  // "HTTP 401" (or "HTTP 400: <why>" from a TLS front) while the collector refuses them; "" otherwise
  std::string credentials_refused;
  long long upload_events = 0, delivered = 0, set_aside = 0, stored = 0, store_lost = 0,
            capped = 0, kernel_lost = 0;
};

// The first number in `text` after `after` (0 when none).
long long NumberAfter(std::string_view text, std::string_view after) {
  size_t at = text.find(after);
  if (at == std::string_view::npos) return 0;
  at += after.size();
  while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
  // Non-digits after the label are skipped, then atoll reads at most 20 characters; with an empty
  // `after`, find matches at 0, so the result is the text's first number, e.g. "3 (refused: 1)"
  // gives 3 and, after "refused:", 1.
  return std::atoll(std::string(text.substr(at, 20)).c_str());
}

RSensorLines ParseSensorLines(const std::string& text) {
  RSensorLines s;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto value = [&](std::string_view label) -> std::string {
      // rfind(label, 0) tests that the line starts with the label; an empty value is treated as
      // the label being absent.
      return line.rfind(label, 0) == 0 ? line.substr(label.size()) : std::string();
    };
    if (std::string v = value("as of: "); !v.empty()) s.as_of = v;
    if (std::string v = value("last upload: "); !v.empty()) {
      // "<time or none yet>, N events, <result>"
      const size_t first = v.find(", ");
      // For "10:00, 5 events, ok": first is 5 and second is 15, giving time "10:00", events 5 (the
      // first number after the first comma) and result "ok".
      const size_t second = first == std::string::npos ? first : v.find(", ", first + 2);
      s.upload_time = v.substr(0, first);
      // "none yet" means no upload has happened, so the time stays empty.
      if (s.upload_time == "none yet") s.upload_time.clear();
      if (first != std::string::npos) s.upload_events = NumberAfter(v.substr(first), "");
      if (second != std::string::npos) s.upload_result = v.substr(second + 2);
    }
    if (std::string v = value("delivered since start: "); !v.empty()) {
      s.delivered = NumberAfter(v, "");
      // The count after "refused:" on the same line; 0 when that word is not there.
      s.set_aside = NumberAfter(v, "refused:");
    }
    if (std::string v = value("events stored since start: "); !v.empty()) {
      s.stored = NumberAfter(v, "");
      s.store_lost = NumberAfter(v, "lost");
    }
    if (std::string v = value("events dropped by the store's cap since start: "); !v.empty()) {
      s.capped = NumberAfter(v, "");
    }
    if (std::string v = value("process source: "); !v.empty()) s.process_source = v;
    if (std::string v = value("collector: refuses the sensor's credentials ("); !v.empty()) {
      // The text up to the closing parenthesis, e.g. "HTTP 401".
      s.credentials_refused = v.substr(0, v.find(')'));
    }
    if (std::string v = value("kernel events lost since start: "); !v.empty()) {
      s.kernel_lost = NumberAfter(v, "");
    }
  }
  return s;
}

void Key(std::string& out, const char* key) {
  // Expects `out` to be non-empty; keys are separated by commas except right after an opening
  // brace.
  if (out.back() != '{') out += ',';
  json::AppendQuoted(out, key);
  out += ':';
}
void Text(std::string& out, const char* key, const std::string& value) {
  Key(out, key);
  json::AppendQuoted(out, value);
}
void Number(std::string& out, const char* key, long long value) {
  Key(out, key);
  out += std::to_string(value);
}
void NumberOrNull(std::string& out, const char* key, long long value) {
  Key(out, key);
  // Negative values, which RStatusFacts uses for "none", print as JSON null.
  out += value < 0 ? "null" : std::to_string(value);
}

}  // namespace

RHealth JudgeHealth(const RStatusFacts& f) {
  RHealth h;
  // Not running ends the judgement at once: exit 2, no reasons, no parsing.
  if (!f.running) return RHealth{"not running", {}, 2};
  const RSensorLines s = ParseSensorLines(f.status_text);
  // Three upload intervals, e.g. uploads every 60 s give 180 s.
  const long long limit_s = 3 * f.upload_every_s;
  if (f.status_text.empty()) {
    h.reasons.push_back("no status written yet");
  } else if (f.status_age_s > limit_s) {
    h.reasons.push_back("status not rewritten for " + std::to_string(f.status_age_s) + " s");
  }
  // Only results beginning with "failed" or "waiting" count as upload trouble.
  if (s.upload_result.rfind("failed", 0) == 0 || s.upload_result.rfind("waiting", 0) == 0) {
    h.reasons.push_back("upload " + s.upload_result);
  }
  if (!s.credentials_refused.empty()) {
    h.reasons.push_back("the collector refuses the sensor's credentials (" +
                        s.credentials_refused + ")");
  }
  if (s.store_lost + s.kernel_lost + s.capped > 0) {
    h.reasons.push_back("events lost since start: " + std::to_string(s.store_lost) +
                        " by the store, " + std::to_string(s.kernel_lost) +
                        " by the kernel sources, " + std::to_string(s.capped) +
                        " for the store's cap");
  }
  // The limit_s > 0 test keeps an unset interval of 0 from flagging every backlog; an age of -1
  // (none) never passes it.
  if (f.oldest_unsent_age_s > limit_s && limit_s > 0) {
    h.reasons.push_back("the oldest unsent event is " + std::to_string(f.oldest_unsent_age_s) +
                        " s old");
  }
  // Any reason makes the state degraded with exit 1.
  h.state = h.reasons.empty() ? "healthy" : "degraded";
  h.exit_code = h.reasons.empty() ? 0 : 1;
  return h;
}

std::string StatusJson(const RStatusFacts& f) {
  // Health and the parsed lines come from the same text, so the state and the reported counts
  // agree.
  const RHealth h = JudgeHealth(f);
  const RSensorLines s = ParseSensorLines(f.status_text);
  std::string out = "{";
  Text(out, "version", f.version);
  Text(out, "database", f.database);
  Text(out, "state", h.state);
  // The reasons array gets its commas here, since Key only separates object members.
  Key(out, "degraded_because");
  out += '[';
  for (size_t i = 0; i < h.reasons.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, h.reasons[i]);
  }
  out += ']';
  Text(out, "process_source", s.process_source);
  Text(out, "file_rules", f.file_rules);
  Text(out, "status_written", s.as_of);
  NumberOrNull(out, "status_age_s", f.status_age_s);
  Key(out, "events");
  // Nested objects open with '{' right after Key, so their first member gets no comma.
  out += '{';
  Number(out, "pending", f.pending);
  Number(out, "complete", f.complete);
  Number(out, "sent", f.sent);
  out += '}';
  Key(out, "backlog");
  out += '{';
  Number(out, "unsent", f.unsent);
  Text(out, "oldest", f.oldest_unsent);
  NumberOrNull(out, "oldest_age_s", f.oldest_unsent_age_s);
  Number(out, "set_aside", f.refused);
  out += '}';
  Key(out, "last_upload");
  out += '{';
  Text(out, "time", s.upload_time);
  Number(out, "events", s.upload_events);
  Text(out, "result", s.upload_result);
  out += '}';
  Key(out, "since_start");
  out += '{';
  Number(out, "stored", s.stored);
  Number(out, "delivered", s.delivered);
  Number(out, "set_aside", s.set_aside);
  Number(out, "lost_by_store", s.store_lost);
  Number(out, "lost_by_kernel_sources", s.kernel_lost);
  Number(out, "dropped_for_cap", s.capped);
  out += '}';
  Text(out, "credentials_refused", s.credentials_refused);
  out += '}';
  return out;
}

}  // namespace oskel::app
