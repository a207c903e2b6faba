/*
 * Writes one entry to the Windows event log: a traits type whose Close deregisters the source
 * handle lets win::TOwned own it, EventType maps the kind to the log's type, and AddServiceEvent
 * opens the source, cuts the text, reports it and returns a Status.
 */
#include "app/event_log_windows.h"

#include "app/service_host.h"
#include "tools/windows.h"

namespace oskel::app {

namespace {

struct TEventSourceTraits {
  using Value = HANDLE;
  static Value Empty() { return nullptr; }
  static bool IsValid(Value v) { return v != nullptr; }
  static void Close(Value v) { ::DeregisterEventSource(v); }
};
using TEventSource = win::TOwned<TEventSourceTraits>;

WORD EventType(TEventKind kind) {
  switch (kind) {
    case TEventKind::kError:
      return EVENTLOG_ERROR_TYPE;
    case TEventKind::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case TEventKind::kInformation:
      // kInformation, and any value outside the enum, reach the information type below.
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

Status AddServiceEvent(TEventKind kind, const std::string& text) {
  TEventSource source(::RegisterEventSourceW(nullptr, kServiceName));
  if (!source) return win::Win32Error("cannot open the event source", ::GetLastError());
  std::wstring wide = win::Utf8ToWide(text);
  // Example: a 31005-unit text keeps its first 30997 units and gains "...", 31000 in all.
  if (wide.size() > kEventTextMax) wide = wide.substr(0, kEventTextMax - 3) + L"...";
  const wchar_t* strings[] = {wide.c_str()};
  if (!::ReportEventW(source.get(), EventType(kind), 0, kEventId, nullptr, 1, 0, strings,
                      nullptr)) {
    return win::Win32Error("cannot write an event log entry", ::GetLastError());
  }
  return Status::Ok();
}

}  // namespace oskel::app
