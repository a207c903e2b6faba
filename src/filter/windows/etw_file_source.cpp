// The kit's Windows file source: a real-time ETW session of our own ("Oskel_Travune File") with
// Microsoft-Windows-Kernel-File enabled for the keywords the rules' flags need.
//
// Threads: the session's consuming thread only decodes each record and queues it; a dispatcher
// thread runs the tracker and hands the operations to the component (filter/windows/
// etw_file_feed.h). Losses (session buffers, our queue) are logged at most once a second.
//
// Keywords: FILENAME always (the FileKey names; and never 0, which would enable every event of the
// provider); CREATE for creations and, with READ or WRITE, for the names of the files read or
// written; DELETE_PATH, CREATE (opens with FILE_DELETE_ON_CLOSE) and OP_END (the outcome of each
// deletion, so a refused one is not reported) for deletions. FILEIO, which would add Close and every other I/O event of
// the system, is not enabled: the tracker's maps are bounded and replaced by each Create instead.
// A rule that adds a flag widens the keywords by starting the session again with them (a few
// milliseconds in which events are not seen; in practice only while the rules are first added).
//
// Needs administrator rights (a trace session); under wine no real-time session exists and the
// start fails with one line saying so, leaving no session and no thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "filter/cbmonitor_source.h"
#include "filter/windows/etw_file_feed.h"
#include "filter/windows/etw_session.h"
#include "filter/windows/process_facts_windows.h"
#include "tools/log.h"

namespace {

namespace win = oskel::win;

constexpr wchar_t kSessionName[] = L"Oskel_Travune File";

constexpr ULONGLONG kKeywordFileName = 0x10;
constexpr ULONGLONG kKeywordOperationEnd = 0x40;
constexpr ULONGLONG kKeywordCreate = 0x80;
constexpr ULONGLONG kKeywordRead = 0x100;
constexpr ULONGLONG kKeywordWrite = 0x200;
constexpr ULONGLONG kKeywordDeletePath = 0x400;

ULONGLONG Keywords(int64_t flags) {
  ULONGLONG k = kKeywordFileName;
  if (flags & FS_NE_CREATE) k |= kKeywordCreate;
  if (flags & FS_NE_READ) k |= kKeywordCreate | kKeywordRead;
  if (flags & FS_NE_WRITE) k |= kKeywordCreate | kKeywordWrite;
  if (flags & FS_NE_DELETE) k |= kKeywordDeletePath | kKeywordCreate | kKeywordOperationEnd;
  return k;
}

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class TEtwFileSource final : public TFileSource {
 public:
  explicit TEtwFileSource(TcbfCBMonitor::TState* state)
      : feed_(
            state, static_cast<uint32_t>(::GetCurrentProcessId()),
            [] { return win::TDevicePaths::SystemTable(); }, [this] { return SessionLosses(); }) {}

  ~TEtwFileSource() override {
    {
      std::lock_guard<std::mutex> g(trace_mu_);
      CloseTrace();  // the consuming thread has ended when it returns
    }
    feed_.Stop();
  }

  void Start(int64_t flags) {
    const ULONGLONG keywords = Keywords(flags);
    if (oskel::Status s = OpenTrace(keywords); !s.ok()) throw ECBFilter(StartFailure(s));
    keywords_ = keywords;
    feed_.SetAwaitOutcomes(keywords & kKeywordOperationEnd);
    feed_.Start();
    trace_->Run();
  }

  // Called with the component's lock held. The running session is asked for more events; the
  // keywords in force stay when it refuses, so the rules already there keep their events.
  void Watch(int64_t flags) override {
    const ULONGLONG keywords = keywords_ | Keywords(flags);
    if (keywords == keywords_) return;
    std::lock_guard<std::mutex> g(trace_mu_);
    oskel::Status s =
        trace_ ? trace_->Enable(keywords) : oskel::Status::Error("the ETW session is closed");
    if (!s.ok()) throw ECBFilter("file filter: cannot watch the new operations: " + s.message());
    keywords_ = keywords;
    feed_.SetAwaitOutcomes(keywords & kKeywordOperationEnd);
  }

  RFileSourceStats Stats() const override { return feed_.Stats(); }

 private:
  static std::string StartFailure(const oskel::Status& s) {
    std::string why = "file filter: " + s.message();
    if (UnderWine()) {
      why += "; wine has no real-time ETW sessions";
    } else if (s.message().find("(error 5)") != std::string::npos) {
      why += "; an ETW session needs administrator rights";
    }
    return why;
  }

  // trace_mu_ held, or before the feed runs.
  oskel::Status OpenTrace(ULONGLONG keywords) {
    auto trace = std::make_unique<win::TEtwRealtimeTrace>(kSessionName);
    oskel::Status s = trace->Open(win::kKernelFileProvider, TRACE_LEVEL_INFORMATION, keywords,
                                  [this](const EVENT_RECORD& r) { feed_.OnRecord(r); });
    if (s.ok()) trace_ = std::move(trace);
    return s;
  }

  // trace_mu_ held. The session's loss counters die with it: they are kept first.
  void CloseTrace() {
    if (!trace_) return;
    win::TEtwRealtimeTrace::RLosses l;
    if (trace_->QueryLosses(&l)) closed_sessions_lost_ += l.events + l.buffers;
    trace_->Stop();
    trace_.reset();
  }

  // On the feed's dispatcher.
  uint64_t SessionLosses() {
    std::lock_guard<std::mutex> g(trace_mu_);
    uint64_t lost = closed_sessions_lost_;
    win::TEtwRealtimeTrace::RLosses l;
    if (trace_ && trace_->QueryLosses(&l)) lost += l.events + l.buffers;
    return lost;
  }

  std::mutex trace_mu_;  // trace_ and closed_sessions_lost_ once the feed runs
  std::unique_ptr<win::TEtwRealtimeTrace> trace_;
  uint64_t closed_sessions_lost_ = 0;
  ULONGLONG keywords_ = 0;  // under the component's lock (Watch)
  win::TEtwFileFeed feed_;  // last: its dispatcher reads the members above
};

}  // namespace

std::unique_ptr<TFileSource> StartPlatformFileSource(TcbfCBMonitor::TState* state, int64_t flags) {
  auto source = std::make_unique<TEtwFileSource>(state);
  source->Start(flags);
  return source;
}
