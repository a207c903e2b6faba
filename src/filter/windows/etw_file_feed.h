// What the Windows file source does with each ETW record of Microsoft-Windows-Kernel-File, apart
// from the session itself: the consuming thread decodes and queues (OnRecord), a dispatcher thread
// of its own runs the tracker (filter/windows/etw_file_tracker.h) and hands the operations the
// rules want to the component. Windows only; fed synthetic records in its tests, since no
// real-time session runs under wine.
//
// Queue: bounded (queue_limit events); a record that does not fit is dropped and counted. Losses
// (dropped here, lost by the session, RT_LostEvent records) make one log line a second at most.
// The sensor's own creates, reads, writes and deletes are dropped at once; the names its opens
// give the kernel (NameCreate, NameDelete) still serve the other processes.
#pragma once

#include "tools/windows.h"
// After the gateway:
#include <evntcons.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>

#include "filter/cbmonitor_source.h"
#include "filter/windows/etw_file_decode.h"
#include "filter/windows/etw_file_tracker.h"
#include "filter/windows/etw_queue.h"

namespace oskel::win {

// Microsoft-Windows-Kernel-File.
inline constexpr GUID kKernelFileProvider = {
    0xEDD08927, 0x9CC4, 0x4E65, {0xB9, 0x70, 0xC2, 0x56, 0x0F, 0xB5, 0xC2, 0x89}};

class TEtwFileFeed {
 public:
  static constexpr size_t kQueueEvents = 1 << 16;
  using TDeviceLoader = std::function<TEtwDeviceTable()>;
  // The session's loss counters now (events + buffers lost since it started, summed over the
  // sessions the source has run); called on the dispatcher thread.
  using TSessionLosses = std::function<uint64_t()>;

  // `state` outlives the feed. `devices` gives the drive table now and again when a path does not
  // map (at most once a second).
  TEtwFileFeed(TcbfCBMonitor::TState* state, uint32_t self_pid, TDeviceLoader devices,
               TSessionLosses session_losses, size_t queue_limit = kQueueEvents);
  // Stop().
  ~TEtwFileFeed();
  TEtwFileFeed(const TEtwFileFeed&) = delete;
  TEtwFileFeed& operator=(const TEtwFileFeed&) = delete;

  // Starts the dispatcher thread. Once.
  void Start();
  // Joins the dispatcher: when it returns no handler runs from this feed. Records still queued are
  // not delivered. Harmless when repeated.
  void Stop();

  // On the consuming thread: one record, any provider.
  void OnRecord(const EVENT_RECORD& r);

  // Whether the session now delivers OperationEnd events: deletions then wait for their outcome
  // (TEtwFileTracker::SetAwaitOutcomes). Any thread; taken before the next record is dispatched.
  void SetAwaitOutcomes(bool await) { await_outcomes_ = await; }

  // Received: records of the provider's events that the feed takes (the sensor's own excepted);
  // Overflows: events the session lost; Dropped: records the full queue refused; Unresolved:
  // I/O on files never seen opened, and paths whose device maps to no drive.
  RFileSourceStats Stats() const;

 private:
  struct RQueued {
    REtwFileEvent event;
    uint32_t pid = 0;
  };
  void DispatchLoop();
  void Dispatch(const RQueued& q);
  void ReportLosses(bool final_report);

  TcbfCBMonitor::TState* const state_;
  const uint32_t self_pid_;
  TDeviceLoader devices_;
  TSessionLosses session_losses_;
  TEtwQueue<RQueued> queue_;
  std::thread dispatcher_;

  // Dispatcher only (and Stop, once it ended).
  TEtwFileTracker tracker_;
  std::chrono::steady_clock::time_point last_reload_{};
  std::chrono::steady_clock::time_point last_loss_report_{};
  uint64_t lost_reported_ = 0;
  uint64_t dropped_reported_ = 0;

  std::atomic<bool> loss_signalled_{false};
  std::atomic<bool> await_outcomes_{false};
  std::atomic<uint64_t> received_{0}, undecoded_{0}, lost_{0}, unresolved_{0};
};

}  // namespace oskel::win
