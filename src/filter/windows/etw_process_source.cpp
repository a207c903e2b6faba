// The kit's Windows process source: a real-time ETW session of our own ("Oskel_Travune Process")
// with Microsoft-Windows-Kernel-Process enabled for its process keyword.
//
// The consuming thread turns each record into facts for the component's state
// (filter/windows/etw_process_records.h): for a ProcessStart it reads at once what the event
// lacks while the process may still run, the DOS form of its image path and its command line.
// Events go to a TProcessDispatcher, whose threads call the handlers, so the consumer never
// waits on a handler. Needs administrator rights (a trace session); under wine no real-time session
// exists and the start fails with one line saying so.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "filter/cbprocess_dispatch.h"
#include "filter/cbprocess_source.h"
#include "filter/windows/etw_process_records.h"
#include "filter/windows/etw_session.h"
#include "filter/windows/process_facts_windows.h"
#include "tools/log.h"

namespace {

namespace win = oskel::win;

constexpr wchar_t kSessionName[] = L"Oskel_Travune Process";
constexpr size_t kDispatchQueue = 1 << 16;
constexpr auto kReportEvery = std::chrono::seconds(1);

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class TEtwProcessSource final : public TProcessSource {
 public:
  explicit TEtwProcessSource(std::shared_ptr<TcbfCBProcess::TState> state)
      : state_(std::move(state)), trace_(kSessionName) {}

  ~TEtwProcessSource() override {
    // The counters die with the session: read them first, report once the consumer has ended.
    win::TEtwRealtimeTrace::RLosses last;
    const bool counted = records_ && trace_.QueryLosses(&last);
    trace_.Stop();  // the consuming thread has ended when it returns
    if (dispatcher_) dispatcher_->Stop();
    if (counted) LogLosses(last.events + last.buffers, false);
  }

  void Start() {
    if (oskel::Status s =
            trace_.Open(win::kKernelProcessProvider, TRACE_LEVEL_INFORMATION,
                        win::kKernelProcessKeyword, [this](const EVENT_RECORD& r) { OnRecord(r); });
        !s.ok()) {
      std::string why = "process source: " + s.message();
      if (UnderWine()) {
        why += "; wine has no real-time ETW sessions";
      } else if (s.message().find("(error 5)") != std::string::npos) {
        why += "; an ETW session needs administrator rights";
      }
      throw ECBFilter(why);
    }
    TcbfCBProcess::TState* state = state_.get();
    dispatcher_ =
        std::make_unique<TProcessDispatcher>([state](const RProcessEvent& ev) { state->Raise(ev); },
                                             DefaultProcessDispatchThreads(), kDispatchQueue);
    TProcessDispatcher* dispatcher = dispatcher_.get();
    records_ = std::make_unique<win::TEtwProcessRecords>(
        state_, [dispatcher](RProcessEvent ev) { dispatcher->Post(std::move(ev)); },
        std::make_unique<win::TDevicePaths>());
    // The session buffers events from here on: a process started during the scan is reported.
    for (const RLiveProcess& p : win::ListLiveProcesses()) state_->Seen(p);
    trace_.Run();
  }

  RProcessSourceStats Stats() const override {
    return DispatchedSourceStats(records_ ? records_->Received() : 0, lost_, dispatcher_.get());
  }

  std::string Describe() const override {
    return "ETW real-time session on Microsoft-Windows-Kernel-Process";
  }

 private:
  // On the consuming thread.
  void OnRecord(const EVENT_RECORD& r) {
    records_->OnRecord(r);
    loss_pending_ = records_->TakeLossSignal() || loss_pending_;
    ReportLosses();
  }

  // At most one line a second, and the memory of live processes rebuilt from a new scan, since
  // terminations may have been among the lost.
  void ReportLosses() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_loss_check_ < kReportEvery) return;
    last_loss_check_ = now;
    win::TEtwRealtimeTrace::RLosses l;
    uint64_t total = lost_reported_;
    if (trace_.QueryLosses(&l)) total = l.events + l.buffers;
    LogLosses(total, true);
  }

  void LogLosses(uint64_t total, bool resync) {
    if (total <= lost_reported_ && !loss_pending_) return;
    const uint64_t fresh = total > lost_reported_ ? total - lost_reported_ : 0;
    lost_ = std::max<uint64_t>(total, lost_reported_);
    oskel::Log("process source: " + (fresh ? std::to_string(fresh) : std::string("some")) +
               " process events lost: the ETW session's buffers overflowed");
    lost_reported_ = lost_;
    loss_pending_ = false;
    if (resync) state_->Resync(win::ListLiveProcesses());
  }

  std::shared_ptr<TcbfCBProcess::TState> state_;
  win::TEtwRealtimeTrace trace_;
  std::unique_ptr<TProcessDispatcher> dispatcher_;
  std::unique_ptr<win::TEtwProcessRecords> records_;  // set once the session is open

  // Consuming thread only (and the destructor, after that thread ended).
  bool loss_pending_ = false;
  uint64_t lost_reported_ = 0;
  std::chrono::steady_clock::time_point last_loss_check_{};

  std::atomic<uint64_t> lost_{0};
};

}  // namespace

// --- the platform's entry points ---

uint32_t KitCurrentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

std::unique_ptr<TProcessSource> StartPlatformProcessSource(
    const std::shared_ptr<TcbfCBProcess::TState>& state, int32_t /*timeout_ms*/) {
  // StartTraceW and EnableTraceEx2 answer at once: there is no subscription to wait for.
  auto source = std::make_unique<TEtwProcessSource>(state);
  source->Start();
  return source;
}
