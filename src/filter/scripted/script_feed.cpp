/*
 * Parses script lines as JSON objects and hands each one to the handler registered for its "event"
 * member, using a process-wide table from event name to the owning component's handler. Components
 * call RegisterScriptedEvent when they start and UnregisterScriptedEvents with the same owner
 * pointer when they stop. FeedScriptLine and FeedScriptFile look the name up under g_lock and run
 * the handler on the caller's thread after releasing it. A handler reads its parameters through
 * TScriptEvent, which only borrows the parsed document, so it must not keep the event past its
 * call. Each failure becomes a Status for that line rather than an exception.
 */
#include "filter/scripted/script_feed.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>
#include <fstream>
#include <map>
#include <mutex>

namespace {

// The owner pointer is only compared, never dereferenced; it lets one component remove all of its
// names at once.
struct Registration {
  const void* owner;
  TScriptHandler handler;
};

std::mutex g_lock;
std::map<std::string, Registration, std::less<>> g_events;

// An event line is flat: its parameters are strings and numbers. The bound keeps a hostile line
// from reaching the recursive walks of a parsed value (TScriptEvent::Str writes a member back).
constexpr int kMaxDepth = 32;

// Counts the nesting while RapidJSON reads a line; stops the read past kMaxDepth.
struct TDepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TDepthCheck> {
  int depth = 0;
  bool too_deep = false;
  bool Open() {
    // Returning false makes RapidJSON abort the read; for example, the 33rd opening bracket makes
    // depth 33, which exceeds 32.
    too_deep = ++depth > kMaxDepth;
    return !too_deep;
  }
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return --depth, true; }
  bool EndArray(rapidjson::SizeType) { return --depth, true; }
};

// Parses one line into `doc` without recursion (a line of a million '[' must not take the stack).
oskel::Status ParseLine(std::string_view line, rapidjson::Document* doc) {
  // kParseIterativeFlag makes both passes below use an explicit stack, so neither deep nesting nor
  // a long line recurses.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag;
  TDepthCheck depth;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(line.data(), line.size());
  // The first pass only counts depth through TDepthCheck; the DOM is built by the second pass,
  // once the line is known to be shallow enough.
  const rapidjson::ParseResult checked = reader.Parse<kFlags>(stream, depth);
  // Checked before IsError because an aborted read also reports an error; this keeps the depth
  // message instead of a generic termination code.
  if (depth.too_deep) {
    return oskel::Status::Error("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (checked.IsError()) {
    return oskel::Status::Error("not JSON at offset " + std::to_string(checked.Offset()) + ": " +
                                rapidjson::GetParseError_En(checked.Code()));
  }
  doc->Parse<kFlags>(line.data(), line.size());
  if (doc->HasParseError()) {
    return oskel::Status::Error(std::string("not JSON: ") +
                                rapidjson::GetParseError_En(doc->GetParseError()));
  }
  return oskel::Status::Ok();
}

}  // namespace

bool TScriptEvent::Has(const char* name) const {
  return obj_.IsObject() && obj_.HasMember(name);
}

// Strings are copied with their explicit length, so an embedded NUL survives; other non-null
// values are serialized back as compact JSON, e.g. 42 gives "42" and true gives "true".
std::string TScriptEvent::Str(const char* name, const std::string& def) const {
  if (!Has(name)) return def;
  const rapidjson::Value& v = obj_[name];
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsNull()) return def;
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

int64_t TScriptEvent::Int(const char* name, int64_t def) const {
  if (!Has(name)) return def;
  const rapidjson::Value& v = obj_[name];
  if (v.IsInt64()) return v.GetInt64();
  if (v.IsUint64()) return static_cast<int64_t>(v.GetUint64());
  // Base 0 lets stoll read "0x1F" as 31 and "010" as octal 8; the whole string must be consumed,
  // so "12ab" gives def, and a value stoll cannot hold throws and also gives def.
  if (v.IsString()) {
    try {
      size_t used = 0;
      long long n = std::stoll(v.GetString(), &used, 0);
      if (used == v.GetStringLength()) return n;
    } catch (...) {
    }
  }
  return def;
}

bool TScriptEvent::Bool(const char* name, bool def) const {
  if (!Has(name)) return def;
  const rapidjson::Value& v = obj_[name];
  // Only JSON booleans and integers count; a string such as "true" yields def.
  if (v.IsBool()) return v.GetBool();
  if (v.IsInt64()) return v.GetInt64() != 0;
  return def;
}

void RegisterScriptedEvent(const void* owner, const std::string& event, TScriptHandler handler) {
  std::lock_guard<std::mutex> g(g_lock);
  // operator[] overwrites any earlier entry, owner included, so unregistering the earlier owner no
  // longer removes this name.
  g_events[event] = Registration{owner, std::move(handler)};
}

void UnregisterScriptedEvents(const void* owner) {
  std::lock_guard<std::mutex> g(g_lock);
  for (auto it = g_events.begin(); it != g_events.end();) {
    // erase returns the following iterator, which keeps the walk valid while entries are removed.
    it = it->second.owner == owner ? g_events.erase(it) : std::next(it);
  }
}

oskel::Status FeedScriptLine(std::string_view line) {
  size_t first = line.find_first_not_of(" \t\r\n");
  // Blank and '#' lines succeed without parsing or lookup.
  if (first == std::string_view::npos || line[first] == '#') return oskel::Status::Ok();
  rapidjson::Document doc;
  oskel::Status parsed = ParseLine(line, &doc);
  if (!parsed.ok()) return parsed;
  if (!doc.IsObject() || !doc.HasMember("event") || !doc["event"].IsString()) {
    return oskel::Status::Error("an event line needs a string member \"event\"");
  }
  std::string name = doc["event"].GetString();
  TScriptHandler handler;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_events.find(name);
    if (it == g_events.end()) {
      return oskel::Status::Error("no started component raises the event \"" + name + "\"");
    }
    handler = it->second.handler;  // called outside the lock: a handler may feed or register
  }
  // A component refuses a line it cannot deliver (a parameter missing or malformed) by throwing;
  // that is the line's error, never the feeder's crash.
  try {
    // TScriptEvent borrows doc, which lives until this function returns.
    handler(TScriptEvent(doc));
  } catch (const std::exception& e) {
    return oskel::Status::Error("\"" + name + "\": " + e.what());
  }
  return oskel::Status::Ok();
}

oskel::Status FeedScriptFile(const std::string& path, int* fed,
                             const std::function<void(const std::string&)>& bad_line) {
  // Binary mode keeps the trailing '\r' of CRLF lines; the whitespace set here and the JSON parser
  // both treat it as blank.
  std::ifstream in(path, std::ios::binary);
  if (!in) return oskel::Status::Error("cannot open script " + path);
  std::string line;
  long long number = 0, bad = 0;
  std::string first_error;
  while (std::getline(in, line)) {
    ++number;
    // Repeats FeedScriptLine's blank-or-comment test so that only real event lines count toward
    // *fed.
    size_t start = line.find_first_not_of(" \t\r\n");
    bool is_event = start != std::string::npos && line[start] != '#';
    oskel::Status s = FeedScriptLine(line);
    if (!s.ok()) {
      const std::string where = path + ":" + std::to_string(number) + ": " + s.message();
      // bad++ == 0 is true only for the first failure, whose text is kept for the result.
      if (bad++ == 0) first_error = where;
      if (bad_line) bad_line(where);
    } else if (is_event && fed) {
      ++*fed;
    }
  }
  // bad() separates a read failure from the normal end of file that stops getline.
  if (in.bad()) return oskel::Status::Error("cannot read script " + path);
  if (bad == 1) return oskel::Status::Error(first_error);
  if (bad > 1) {
    // For example, three failures give "3 bad lines, the first s.jsonl:4: ...".
    return oskel::Status::Error(std::to_string(bad) + " bad lines, the first " + first_error);
  }
  return oskel::Status::Ok();
}
