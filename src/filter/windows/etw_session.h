// A real-time ETW trace session of our own, with one manifest provider enabled, and the thread
// that consumes it. Windows only. No TDH call anywhere: the consumer gets raw EVENT_RECORDs and
// decodes them itself (TDH calls kill the process under wine).
//
// Life: construct with the session's name, Open (session, provider, consumer handle), then Run
// (ProcessTrace on a thread of its own, calling `on_event` for each record), Stop or destroy.
// Between Open and Run the session buffers the provider's events, so a caller can take a snapshot
// of the system first and lose nothing that happens meanwhile.
//
// A session outlives the process that started it: one of our name left behind by a crashed
// sensor is stopped before ours starts.
#pragma once

// clang-format off
#include "tools/windows.h"
#include <evntrace.h>
#include <evntcons.h>
// clang-format on

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "tools/status.h"

namespace oskel::win {

class TEtwRealtimeTrace {
 public:
  // Runs on the consuming thread, one record at a time. What it throws is swallowed: ProcessTrace
  // is C code that an exception must not cross.
  using TOnEvent = std::function<void(const EVENT_RECORD&)>;

  explicit TEtwRealtimeTrace(std::wstring session_name);
  // Stop().
  ~TEtwRealtimeTrace();
  TEtwRealtimeTrace(const TEtwRealtimeTrace&) = delete;
  TEtwRealtimeTrace& operator=(const TEtwRealtimeTrace&) = delete;

  // Starts the session (real-time mode, after stopping an old one of the same name), enables
  // `provider` at `level` for events of any of `keywords`, and opens the session for reading.
  // A failure is one line naming the call and the system's error text; what had been started is
  // stopped again before it returns, so a failed Open leaves no session and no thread.
  Status Open(const GUID& provider, UCHAR level, ULONGLONG keywords, TOnEvent on_event);
  // Asks the open session's provider for events of `keywords` from now on (EnableTraceEx2 again
  // on the running session: nothing is stopped, nothing lost). Only after a successful Open.
  Status Enable(ULONGLONG keywords);
  // Starts the consuming thread. Only after a successful Open, once.
  void Run();
  // Stops the session, closes the consumer and joins its thread: when it returns, `on_event`
  // runs no more. Harmless when repeated or when nothing was opened. Not from `on_event`.
  void Stop();

  struct RLosses {
    uint64_t events = 0;   // events the session could not buffer
    uint64_t buffers = 0;  // buffers lost before the consumer read them
  };
  // The session's loss counters now. false when the session cannot be queried.
  bool QueryLosses(RLosses* out) const;

  // Stops a session of this name, whoever started it. true when one was running.
  static bool StopByName(const std::wstring& session_name);

 private:
  static void WINAPI OnRecord(PEVENT_RECORD record);

  std::wstring name_;
  TOnEvent on_event_;
  GUID provider_{};
  UCHAR level_ = 0;
  TRACEHANDLE session_ = 0;
  bool session_started_ = false;
  TRACEHANDLE consumer_ = INVALID_PROCESSTRACE_HANDLE;
  std::thread thread_;
};

}  // namespace oskel::win
