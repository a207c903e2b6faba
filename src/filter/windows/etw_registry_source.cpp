// The kit's Windows registry source: a real-time ETW session of our own ("Oskel_Travune Registry")
// with Microsoft-Windows-Kernel-Registry enabled for creates, opens, value writes, value deletions
// and closes (the closes bound the tracker's map of key names).
//
// Threads: the session's consuming thread only decodes each record and queues it (bounded; what
// does not fit is dropped and counted); one dispatcher thread runs the tracker
// (filter/windows/etw_registry_tracker.h) and hands its records to the component's state. Losses
// (session buffers, our queue, RT_LostEvent records) are logged at most once a second.
//
// Value data: when the event did not capture the whole value (older systems capture nothing, and
// the kernel caps the copy), the dispatcher reads the value from the registry at once: the data
// the key holds then, which a quick second write may already have replaced. A value gone by then
// gives empty data. The sensor's own registry calls (these reads among them) are not reported.
//
// Renames: the provider has no event for them; a watch of the Run keys (filter/windows/
// reg_rename_watch.h) reports them, beside the session. Not seen: keys whose base key was opened
// before the session started and whose events carry no full name.
//
// The session needs administrator rights; under wine no real-time session exists. When the
// session cannot start the source runs the rename watch alone (it needs no rights), and the
// session's failure is noted for the entry to report (NoteKitStartFailure); the start fails, with
// one line and nothing left running, only when neither can run.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "filter/cbregistry_source.h"
#include "filter/windows/etw_queue.h"
#include "filter/windows/etw_registry_tracker.h"
#include "filter/windows/etw_session.h"
#include "filter/windows/process_facts_windows.h"
#include "filter/windows/reg_rename_watch.h"
#include "tools/log.h"

namespace {

namespace win = oskel::win;

constexpr wchar_t kSessionName[] = L"Oskel_Travune Registry";

// Microsoft-Windows-Kernel-Registry.
constexpr GUID kKernelRegistryProvider = {
    0x70EB4F03, 0xC1DE, 0x4F73, {0xA0, 0x51, 0x33, 0xD1, 0x3D, 0x54, 0x13, 0xBD}};
// The records ETW inserts when a real-time consumer lost events (RT_LostEvent).
constexpr GUID kLostEventProvider = {
    0x6A399AE0, 0x4BC6, 0x4DE9, {0x87, 0x0B, 0x36, 0x57, 0xF8, 0x94, 0x7E, 0x7E}};

constexpr ULONGLONG kKeywords = kEtwRegKeywordCreateKey | kEtwRegKeywordOpenKey |
                                kEtwRegKeywordSetValueKey | kEtwRegKeywordDeleteValueKey |
                                kEtwRegKeywordCloseKey;
constexpr size_t kQueueEvents = 1 << 16;
constexpr auto kReportEvery = std::chrono::seconds(1);
// Image paths are kept this long per process id, so a reused id soon gets its own.
constexpr auto kImageCacheFor = std::chrono::seconds(10);
// No registry value is larger than this (the registry's own limit is about 1 MB).
constexpr DWORD kMaxValueBytes = 4 << 20;

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

unsigned PointerSize(const EVENT_HEADER& h) {
  if (h.Flags & EVENT_HEADER_FLAG_64_BIT_HEADER) return 8;
  if (h.Flags & EVENT_HEADER_FLAG_32_BIT_HEADER) return 4;
  return sizeof(void*);
}

// The value as the key holds it now (64-bit view: the event names the real key).
bool ReadValue(const std::string& full_name, const std::string& value_name, uint32_t* type,
               std::vector<uint8_t>* bytes) {
  const RRegKeyPath path = SplitRegistryPath(full_name);
  if (path.Root == TRegRoot::None) return false;
  HKEY root = path.Root == TRegRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_USERS;
  win::TRegKey key;
  if (::RegOpenKeyExW(root, win::Utf8ToWide(path.SubKey).c_str(), 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
    return false;
  }
  const std::wstring name = win::Utf8ToWide(value_name);
  DWORD size = 256;
  for (int attempt = 0; attempt < 4; ++attempt) {
    bytes->resize(size);
    DWORD kind = 0;
    const LSTATUS rc =
        ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &kind, bytes->data(), &size);
    if (rc == ERROR_SUCCESS) {
      bytes->resize(size);
      *type = kind;
      return true;
    }
    if (rc != ERROR_MORE_DATA || size > kMaxValueBytes) return false;
  }
  return false;  // it kept growing between our calls
}

class TEtwRegistrySource final : public TRegistrySource {
 public:
  explicit TEtwRegistrySource(TcbfCBRegistry::TState* state)
      : state_(state),
        self_pid_(::GetCurrentProcessId()),
        trace_(kSessionName),
        tracker_(ReadValue) {}

  ~TEtwRegistrySource() override {
    trace_.Stop();  // the consuming thread has ended when it returns
    queue_.Stop();
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  // Throws ECBFilter when the session cannot be opened; nothing is left running then.
  void Open() {
    oskel::Status s = trace_.Open(kKernelRegistryProvider, TRACE_LEVEL_INFORMATION, kKeywords,
                                  [this](const EVENT_RECORD& r) { OnRecord(r); });
    if (s.ok()) return;
    std::string why = "registry source: " + s.message();
    if (UnderWine()) {
      why += "; wine has no real-time ETW sessions";
    } else if (s.message().find("(error 5)") != std::string::npos) {
      why += "; an ETW session needs administrator rights";
    }
    throw ECBFilter(why);
  }

  void Run() {
    dispatcher_ = std::thread([this] { DispatchLoop(); });
    trace_.Run();
  }

 private:
  struct RQueued {
    REtwRegEvent event;
    uint32_t pid = 0;
  };

  // On the consuming thread.
  void OnRecord(const EVENT_RECORD& r) {
    const EVENT_HEADER& h = r.EventHeader;
    if (IsEqualGUID(h.ProviderId, kLostEventProvider)) {
      loss_signalled_ = true;
      return;
    }
    if (!IsEqualGUID(h.ProviderId, kKernelRegistryProvider) || h.ProcessId == self_pid_) return;
    std::optional<REtwRegEvent> ev =
        DecodeEtwRegEvent(h.EventDescriptor.Id, h.EventDescriptor.Version, r.UserData,
                          r.UserDataLength, PointerSize(h));
    if (!ev) return;
    // A header with no process context says 0xFFFFFFFF: the originator is then unknown, 0.
    const uint32_t pid = h.ProcessId == 0xFFFFFFFF ? 0 : static_cast<uint32_t>(h.ProcessId);
    queue_.Push(RQueued{std::move(*ev), pid});
  }

  void DispatchLoop() {
    std::deque<RQueued> batch;
    while (queue_.Take(&batch, kReportEvery)) {
      for (const RQueued& q : batch) {
        for (RRegOperation& op : tracker_.OnEvent(q.event, q.pid)) {
          op.OriginatorProcessName = ImagePath(op.OriginatorProcessId);
          try {
            state_->Deliver(op);
          } catch (...) {
            // A handler's failure loses its event only.
          }
        }
      }
      batch.clear();
      ReportLosses();
    }
  }

  std::string ImagePath(uint32_t pid) {
    if (pid == 0) return "";
    const auto now = std::chrono::steady_clock::now();
    if (now - images_loaded_ >= kImageCacheFor) {
      images_.clear();
      images_loaded_ = now;
    }
    auto it = images_.find(pid);
    if (it == images_.end()) it = images_.emplace(pid, win::ReadProcessImagePath(pid)).first;
    return it->second;
  }

  void ReportLosses() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < kReportEvery) return;
    last_report_ = now;
    win::TEtwRealtimeTrace::RLosses l;
    const uint64_t lost = trace_.QueryLosses(&l) ? l.events + l.buffers : lost_reported_;
    const uint64_t dropped = queue_.Dropped();
    const bool signalled = loss_signalled_.exchange(false);
    if (lost == lost_reported_ && dropped == dropped_reported_ && !signalled) return;
    oskel::Log("registry filter: registry events lost (so far: " + std::to_string(lost) +
               " lost by the ETW session, " + std::to_string(dropped) +
               " dropped from the full event queue)");
    lost_reported_ = lost;
    dropped_reported_ = dropped;
  }

  TcbfCBRegistry::TState* const state_;  // owns this source
  const DWORD self_pid_;
  win::TEtwRealtimeTrace trace_;

  TEtwQueue<RQueued> queue_{kQueueEvents};
  std::atomic<bool> loss_signalled_{false};

  // Dispatcher only.
  TEtwRegistryTracker tracker_;
  std::unordered_map<uint32_t, std::string> images_;
  std::chrono::steady_clock::time_point images_loaded_{};
  std::chrono::steady_clock::time_point last_report_{};
  uint64_t lost_reported_ = 0;
  uint64_t dropped_reported_ = 0;

  std::thread dispatcher_;  // last: started once the members above exist
};

// The session and the rename watch, either of which may be missing. The watch ends first; both
// are gone, with their threads, when the destructor returns.
class TWindowsRegistrySource final : public TRegistrySource {
 public:
  TWindowsRegistrySource(std::unique_ptr<TEtwRegistrySource> session,
                         std::unique_ptr<TRegRenameWatch> watch)
      : session_(std::move(session)), watch_(std::move(watch)) {}
  ~TWindowsRegistrySource() override {
    watch_.reset();
    session_.reset();
  }

 private:
  std::unique_ptr<TEtwRegistrySource> session_;
  std::unique_ptr<TRegRenameWatch> watch_;
};

}  // namespace

void StartPlatformRegistrySource(const std::shared_ptr<TcbfCBRegistry::TState>& state) {
  TcbfCBRegistry::TState* const target = state.get();
  auto watch = std::make_unique<TRegRenameWatch>([target](const RRegOperation& op) {
    try {
      target->Deliver(op);
    } catch (...) {
      // A handler's failure loses its event only.
    }
  });
  const oskel::Status watching = watch->Start();
  if (!watching.ok()) watch.reset();

  auto session = std::make_unique<TEtwRegistrySource>(target);
  try {
    session->Open();
  } catch (const ECBFilter& e) {
    if (!watch) throw ECBFilter(std::string(e.what()) + "; " + watching.message());
    session.reset();
    NoteKitStartFailure(std::string(e.what()) +
                        "; only key renames under the Run keys are watched");
  }
  TEtwRegistrySource* running = session.get();
  {
    std::lock_guard<std::mutex> g(state->mu);
    state->platform =
        std::make_unique<TWindowsRegistrySource>(std::move(session), std::move(watch));
    state->active = true;
  }
  if (running) running->Run();
}
