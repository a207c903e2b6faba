// Hands process events from a source's reading thread to a few dispatcher threads that call the
// handlers, so reading the system never waits on a handler. Events of one process id always go to
// the same thread, so they are handled in the order they were posted; events of different
// processes may be handled at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "filter/cbprocess_source.h"

class TProcessDispatcher {
 public:
  using TRaise = std::function<void(const RProcessEvent&)>;

  // `threads` dispatcher threads (at least 1), each queueing at most `capacity` events. `raise`
  // runs on them; what it throws is swallowed (the component counts handler errors itself).
  TProcessDispatcher(TRaise raise, int threads, size_t capacity);
  // Stop().
  ~TProcessDispatcher();
  TProcessDispatcher(const TProcessDispatcher&) = delete;
  TProcessDispatcher& operator=(const TProcessDispatcher&) = delete;

  // Queues the event on its process's thread. When that queue is full the event is dropped and
  // counted, and one diagnostic line per run of drops says how many were lost. Called from one
  // thread (the source's reading thread).
  bool Post(RProcessEvent ev);
  // Hands what is still queued to the handlers for up to `drain` (0: none), counts the rest as
  // dropped with one diagnostic line, and joins the threads. Must not be called from a dispatcher
  // thread. Harmless when repeated.
  void Stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
  uint64_t Dropped() const { return dropped_.load(); }
  // Events posted and not yet handled (queued, or in a handler now).
  uint64_t Pending() const { return pending_.load(); }

 private:
  struct TShard {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<RProcessEvent> queue;
    bool stop = false;
    std::chrono::steady_clock::time_point drain_until{};  // after a stop, queued events until then
    std::thread thread;
  };
  void Run(TShard& shard);

  TRaise raise_;
  size_t capacity_;
  std::vector<std::unique_ptr<TShard>> shards_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> pending_{0};
  uint64_t burst_dropped_ = 0;  // drops since the last line was written (posting thread only)
};

// The number of dispatcher threads a platform source uses on this machine.
int DefaultProcessDispatchThreads();

// A platform source's Stats: what it took from the system and what the system lost, with the
// drops and the queue of its dispatcher (null before it has one).
RProcessSourceStats DispatchedSourceStats(uint64_t received, uint64_t lost,
                                          const TProcessDispatcher* dispatcher);
