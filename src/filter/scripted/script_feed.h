// The scripted backend: kit events read from a script, one JSON object per line, delivered to the
// started components exactly as a platform source delivers them.
//
// A line is {"event": "<EventName>", <parameter>: <value>, ...} with the parameters named as the
// event's parameters (ProcessId, CommandLine, FileName, Position, FullName, KeyHandle ...), plus
// OriginatorProcessId / OriginatorProcessName for what GetOriginatorProcessId/Name answer while the
// event's handler runs. Empty lines and lines starting with '#' are skipped.
//
// Threading: FeedScriptLine delivers the event on the calling thread and returns when the handler
// has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "tools/status.h"

// One event line as its handler sees it.
class TScriptEvent {
 public:
  explicit TScriptEvent(const rapidjson::Value& obj) : obj_(obj) {}
  bool Has(const char* name) const;
  // The member as text (numbers and booleans are given as their JSON text); `def` when absent.
  std::string Str(const char* name, const std::string& def = "") const;
  // The member as an integer (a numeric string is accepted); `def` when absent or not a number.
  int64_t Int(const char* name, int64_t def = 0) const;
  bool Bool(const char* name, bool def = false) const;
  const rapidjson::Value& raw() const { return obj_; }

 private:
  const rapidjson::Value& obj_;
};

using TScriptHandler = std::function<void(const TScriptEvent&)>;

// A component started on the scripted backend registers every event name it raises; `owner`
// identifies it so it can unregister (in StopFilter and its destructor). A later registration of
// the same event name replaces the earlier one.
void RegisterScriptedEvent(const void* owner, const std::string& event, TScriptHandler handler);
void UnregisterScriptedEvents(const void* owner);

// Delivers one line. An error names the line's fault (not JSON, nested too deep, no "event", no
// started component raises that event, or the component refused the line by throwing a
// std::exception, e.g. for a missing or malformed parameter); the error of one line never stops a
// caller from feeding the next.
oskel::Status FeedScriptLine(std::string_view line);
// Delivers every line of a file; `fed` counts the delivered events. Each refused line is handed to
// `bad_line` as "<path>:<line>: <why>" when it is refused, and the file is fed to its end; the
// result then names the count and the first. Lines are parsed without recursion and refused when
// nested deeper than an event needs, so no line can take the caller's stack.
oskel::Status FeedScriptFile(const std::string& path, int* fed,
                             const std::function<void(const std::string&)>& bad_line = {});
