/*
 * Runs one real-time ETW session and its consumer. Open stops any leftover session of the same
 * name, starts ours with fixed buffer settings, enables one provider, and opens a consumer whose
 * callback reaches this object through the log's Context. Run gives the consumer handle to
 * ProcessTrace on a thread of its own. Stop stops the session, closes the consumer and joins that
 * thread, and resets session_started_, session_ and consumer_, so repeating it does nothing.
 * provider_ and level_ are kept so that Enable can change the keywords later.
 */
#include "filter/windows/etw_session.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace oskel::win {

namespace {

// EVENT_TRACE_PROPERTIES must be followed by room for the session's name, which ControlTraceW
// writes back on a query.
struct RProperties {
  EVENT_TRACE_PROPERTIES p;
  // This is room for the name that the trace calls copy after EVENT_TRACE_PROPERTIES, at
  // LoggerNameOffset.
  wchar_t name[1024];
};

void InitProperties(RProperties* props) {
  std::memset(props, 0, sizeof *props);
  // BufferSize covers the whole struct, name room included, so the calls may write the name back.
  props->p.Wnode.BufferSize = sizeof *props;
  props->p.Wnode.Flags = WNODE_FLAG_TRACED_GUID;
  props->p.Wnode.ClientContext = 1;  // time stamps from QueryPerformanceCounter
  props->p.LoggerNameOffset = offsetof(RProperties, name);
}

// The settings of our session, for StartTraceW.
void InitSessionProperties(RProperties* props) {
  InitProperties(props);
  props->p.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  props->p.BufferSize = 64;  // KB: a burst of process starts fits without loss
  props->p.MinimumBuffers = 4;
  // With 64 KB buffers, up to 64 of them (4 MB) can hold events that the consumer has not read
  // yet.
  props->p.MaximumBuffers = 64;
  props->p.FlushTimer = 1;  // seconds: a quiet session still delivers within a second
}

std::string Narrow(const std::wstring& w) { return WideToUtf8(w); }

}  // namespace

TEtwRealtimeTrace::TEtwRealtimeTrace(std::wstring session_name) : name_(std::move(session_name)) {}

TEtwRealtimeTrace::~TEtwRealtimeTrace() { Stop(); }

// Handle 0 with a name selects the session by name, so this also stops sessions started by other
// processes.
bool TEtwRealtimeTrace::StopByName(const std::wstring& session_name) {
  RProperties props;
  InitProperties(&props);
  return ::ControlTraceW(0, session_name.c_str(), &props.p, EVENT_TRACE_CONTROL_STOP) ==
         ERROR_SUCCESS;
}

Status TEtwRealtimeTrace::Open(const GUID& provider, UCHAR level, ULONGLONG keywords,
                               TOnEvent on_event) {
  on_event_ = std::move(on_event);
  provider_ = provider;
  level_ = level;
  // The quoted name is only used in the error messages below.
  const std::string quoted = "\"" + Narrow(name_) + "\"";

  RProperties props;
  InitSessionProperties(&props);
  (void)StopByName(name_);  // left by a sensor that crashed
  ULONG err = ::StartTraceW(&session_, name_.c_str(), &props.p);
  // The retry runs only when the stop succeeds. props are set afresh so that the second start
  // passes the same settings as the first.
  if (err == ERROR_ALREADY_EXISTS && StopByName(name_)) {
    InitSessionProperties(&props);
    err = ::StartTraceW(&session_, name_.c_str(), &props.p);
  }
  if (err != ERROR_SUCCESS) {
    return Win32Error("cannot start the ETW session " + quoted + " (StartTraceW)", err);
  }
  // This is set before the provider is enabled, so the Stop calls on the failure paths below also
  // stop the session.
  session_started_ = true;

  // keywords is the match-any mask; the match-all mask 0 adds no condition.
  err = ::EnableTraceEx2(session_, &provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, keywords,
                         0, 0, nullptr);
  if (err != ERROR_SUCCESS) {
    // The Status is built before Stop so that err is reported, not whatever Stop leaves behind.
    Status failed =
        Win32Error("cannot enable the provider in " + quoted + " (EnableTraceEx2)", err);
    Stop();
    return failed;
  }

  EVENT_TRACE_LOGFILEW log;
  std::memset(&log, 0, sizeof log);
  // OpenTraceW takes a non-const name pointer, and this one points into name_.
  log.LoggerName = name_.data();
  // Event-record mode is what makes OpenTraceW use EventRecordCallback with EVENT_RECORD.
  log.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  log.EventRecordCallback = &TEtwRealtimeTrace::OnRecord;
  // Context comes back as record->UserContext in OnRecord.
  log.Context = this;
  consumer_ = ::OpenTraceW(&log);
  if (consumer_ == INVALID_PROCESSTRACE_HANDLE) {
    Status failed =
        Win32Error("cannot open " + quoted + " for reading (OpenTraceW)", ::GetLastError());
    Stop();
    return failed;
  }
  return Status::Ok();
}

Status TEtwRealtimeTrace::Enable(ULONGLONG keywords) {
  if (!session_started_)
    return Status::Error("the ETW session \"" + Narrow(name_) + "\" is not open");
  const ULONG err = ::EnableTraceEx2(session_, &provider_, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                                     level_, keywords, 0, 0, nullptr);
  if (err != ERROR_SUCCESS) {
    return Win32Error("cannot change the events of \"" + Narrow(name_) + "\" (EnableTraceEx2)",
                      err);
  }
  return Status::Ok();
}

void TEtwRealtimeTrace::Run() {
  // Does nothing before Open, after Stop, or while a thread already runs.
  if (consumer_ == INVALID_PROCESSTRACE_HANDLE || thread_.joinable()) return;
  // The handle is copied into the lambda because Stop resets consumer_ while ProcessTrace may
  // still be running.
  thread_ = std::thread([handle = consumer_]() mutable {
    // Returns when the session stops or the consumer is closed.
    (void)::ProcessTrace(&handle, 1, nullptr, nullptr);
  });
}

void TEtwRealtimeTrace::Stop() {
  if (session_started_) {
    RProperties props;
    InitProperties(&props);
    (void)::ControlTraceW(session_, nullptr, &props.p, EVENT_TRACE_CONTROL_STOP);
    session_started_ = false;
    session_ = 0;
  }
  if (consumer_ != INVALID_PROCESSTRACE_HANDLE) {
    (void)::CloseTrace(consumer_);  // ERROR_CTX_CLOSE_PENDING: ProcessTrace ends after the buffers
    consumer_ = INVALID_PROCESSTRACE_HANDLE;
  }
  // The join comes last: only after the session is stopped and the consumer closed does
  // ProcessTrace return.
  if (thread_.joinable()) thread_.join();
}

bool TEtwRealtimeTrace::QueryLosses(RLosses* out) const {
  if (!session_started_) return false;
  RProperties props;
  InitProperties(&props);
  if (::ControlTraceW(session_, nullptr, &props.p, EVENT_TRACE_CONTROL_QUERY) != ERROR_SUCCESS) {
    return false;
  }
  out->events = props.p.EventsLost;
  // Both buffer counters are summed, so 2 real-time and 1 log buffer lost give 3.
  out->buffers = static_cast<uint64_t>(props.p.RealTimeBuffersLost) + props.p.LogBuffersLost;
  return true;
}

void WINAPI TEtwRealtimeTrace::OnRecord(PEVENT_RECORD record) {
  auto* self = static_cast<TEtwRealtimeTrace*>(record->UserContext);
  // A record without a context, or a trace opened without a callback, is dropped.
  if (self == nullptr || !self->on_event_) return;
  try {
    self->on_event_(*record);
  } catch (...) {
  }
}

}  // namespace oskel::win
