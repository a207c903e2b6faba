/*
 * Connects the ETW consumer thread to the monitor component through a bounded queue. OnRecord
 * filters and decodes records and pushes them with the originator pid. A dispatcher thread started
 * by Start drains batches, runs them through the tracker and delivers wanted operations. Counters
 * shared between the threads are atomics, while the tracker and the timestamps belong to the
 * dispatcher.
 */
#include "filter/windows/etw_file_feed.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/log.h"

namespace oskel::win {

namespace {

// The records ETW inserts when a real-time consumer lost events (RT_LostEvent).
constexpr GUID kLostEventProvider = {
    0x6A399AE0, 0x4BC6, 0x4DE9, {0x87, 0x0B, 0x36, 0x57, 0xF8, 0x94, 0x7E, 0x7E}};

constexpr auto kReportEvery = std::chrono::seconds(1);
constexpr auto kReloadDevicesEvery = std::chrono::seconds(1);

unsigned PointerSize(const EVENT_HEADER& h) {
  // Header flags override the consumer's own pointer size, which is only the fallback when neither
  // flag is set.
  if (h.Flags & EVENT_HEADER_FLAG_64_BIT_HEADER) return 8;
  if (h.Flags & EVENT_HEADER_FLAG_32_BIT_HEADER) return 4;
  return sizeof(void*);
}

}  // namespace

TEtwFileFeed::TEtwFileFeed(TcbfCBMonitor::TState* state, uint32_t self_pid, TDeviceLoader devices,
                           TSessionLosses session_losses, size_t queue_limit)
    : state_(state),
      self_pid_(self_pid),
      devices_(std::move(devices)),
      session_losses_(std::move(session_losses)),
      queue_(queue_limit),
      tracker_(devices_ ? devices_() : TEtwDeviceTable{}) {}

TEtwFileFeed::~TEtwFileFeed() { Stop(); }

void TEtwFileFeed::Start() {
  // Assigning over a joinable thread would terminate the process, so a second Start does nothing.
  if (dispatcher_.joinable()) return;
  dispatcher_ = std::thread([this] { DispatchLoop(); });
}

void TEtwFileFeed::Stop() {
  // Only when queue_.Stop() returns true does this join and make the final report, which comes
  // after the join because it touches dispatcher-only state.
  if (!queue_.Stop()) return;
  if (dispatcher_.joinable()) dispatcher_.join();
  ReportLosses(true);
}

void TEtwFileFeed::OnRecord(const EVENT_RECORD& r) {
  const EVENT_HEADER& h = r.EventHeader;
  if (IsEqualGUID(h.ProviderId, kLostEventProvider)) {
    loss_signalled_ = true;
    return;
  }
  if (!IsEqualGUID(h.ProviderId, kKernelFileProvider)) return;
  const uint16_t id = h.EventDescriptor.Id;
  if (!EtwFileEventIdKnown(id)) return;
  const auto kind = static_cast<TEtwFileEventKind>(id);
  // Names and outcomes are kept from the sensor's own events too: they name files for others, and
  // an operation's end may be logged in whatever context completes it.
  if (h.ProcessId == self_pid_ && kind != TEtwFileEventKind::NameCreate &&
      kind != TEtwFileEventKind::NameDelete && kind != TEtwFileEventKind::OperationEnd) {
    return;
  }
  ++received_;
  std::optional<REtwFileEvent> ev = DecodeEtwFileEvent(id, h.EventDescriptor.Version, r.UserData,
                                                       r.UserDataLength, PointerSize(h));
  if (!ev) {
    ++undecoded_;
    return;
  }
  // A header with no process context says 0xFFFFFFFF: the originator is then unknown, 0.
  const uint32_t pid = h.ProcessId == 0xFFFFFFFF ? 0 : static_cast<uint32_t>(h.ProcessId);
  queue_.Push(RQueued{std::move(*ev), pid});
}

RFileSourceStats TEtwFileFeed::Stats() const {
  RFileSourceStats s;
  s.Received = received_;
  s.Overflows = lost_;
  s.Dropped = queue_.Dropped();
  s.Unresolved = unresolved_;
  return s;
}

void TEtwFileFeed::DispatchLoop() {
  std::deque<RQueued> batch;
  while (queue_.Take(&batch, kReportEvery)) {
    for (const RQueued& q : batch) Dispatch(q);
    batch.clear();
    unresolved_ = tracker_.Unresolved() + tracker_.Unmapped();
    ReportLosses(false);
  }
}

void TEtwFileFeed::Dispatch(const RQueued& q) {
  const TEtwFileTracker::TWants wants = [this](TFileOperation kind, std::string_view name) {
    return state_->Wants(kind, name);
  };
  // Copied before every event, so a SetAwaitOutcomes call on another thread applies from the next
  // record dispatched.
  tracker_.SetAwaitOutcomes(await_outcomes_);
  std::optional<RFileOperation> op = tracker_.OnEvent(q.event, q.pid, wants);
  if (!op && tracker_.TakeUnmapped() && devices_) {
    // A drive mounted since the table was loaded.
    const auto now = std::chrono::steady_clock::now();
    // last_reload_ starts at the epoch, so the first unmapped path reloads at once; later reloads
    // wait a second, and the event is retried once with the new table.
    if (now - last_reload_ >= kReloadDevicesEvery) {
      last_reload_ = now;
      tracker_.SetDeviceTable(devices_());
      op = tracker_.OnEvent(q.event, q.pid, wants);
    }
  }
  if (!op) return;
  try {
    state_->Deliver(*op);
  } catch (...) {
    // A handler's failure loses its event only.
  }
}

void TEtwFileFeed::ReportLosses(bool final_report) {
  const auto now = std::chrono::steady_clock::now();
  if (!final_report && now - last_loss_report_ < kReportEvery) return;
  last_loss_report_ = now;
  const uint64_t session = session_losses_ ? session_losses_() : 0;
  // lost_ only grows; for example, a session count of 120 over a stored 100 raises it to 120,
  // while a smaller count leaves it unchanged.
  if (session > lost_) lost_ = session;
  const uint64_t lost = lost_;
  const uint64_t dropped = queue_.Dropped();
  const bool signalled = loss_signalled_.exchange(false);
  // Logs only on a change since the last line or on a signalled RT_LostEvent; exchange clears the
  // signal so that it is reported once.
  if (lost == lost_reported_ && dropped == dropped_reported_ && !signalled) return;
  oskel::Log("file filter: file events lost (so far: " + std::to_string(lost) +
             " lost by the ETW session, " + std::to_string(dropped) +
             " dropped from the full event queue)");
  lost_reported_ = lost;
  dropped_reported_ = dropped;
}

}  // namespace oskel::win
