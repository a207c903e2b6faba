/*
 * Moves process events from one posting thread onto shards, each with its own mutex, condition
 * variable, bounded deque and worker thread. Post picks the shard by process id, queues or drops
 * the event, and wakes that shard's worker. Run pops one event at a time and calls raise_ outside
 * the lock. Stop flags every shard with one drain deadline, joins the workers and counts what is
 * left as dropped.
 */
#include "filter/cbprocess_dispatch.h"

#include <algorithm>
#include <string>

#include "tools/log.h"

TProcessDispatcher::TProcessDispatcher(TRaise raise, int threads, size_t capacity)
    : raise_(std::move(raise)), capacity_(std::max<size_t>(capacity, 1)) {
  const int n = std::max(threads, 1);
  for (int i = 0; i < n; ++i) shards_.push_back(std::make_unique<TShard>());
  for (auto& s : shards_) {
    TShard* shard = s.get();
    shard->thread = std::thread([this, shard] { Run(*shard); });
  }
}

TProcessDispatcher::~TProcessDispatcher() { Stop(); }

bool TProcessDispatcher::Post(RProcessEvent ev) {
  // With 3 shards, process 7 lands on shard 1 every time, which is what keeps one process's events
  // in order.
  TShard& shard = *shards_[ev.ProcessId % shards_.size()];
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(shard.mu);
    if (!shard.stop && shard.queue.size() < capacity_) {
      shard.queue.push_back(std::move(ev));
      ++pending_;
      queued = true;
    }
  }
  if (!queued) {
    ++dropped_;
    ++burst_dropped_;
    return false;
  }
  shard.wake.notify_one();
  if (burst_dropped_ != 0) {  // the run of drops is over: say so once
    oskel::Log("process source: " + std::to_string(burst_dropped_) +
               " process events dropped: the handlers fell behind");
    burst_dropped_ = 0;
  }
  return true;
}

void TProcessDispatcher::Stop(std::chrono::milliseconds drain) {
  const auto until = std::chrono::steady_clock::now() + drain;
  for (auto& s : shards_) {
    {
      std::lock_guard<std::mutex> g(s->mu);
      // Only the first Stop sets the deadline, so a repeated call cannot move it.
      if (!s->stop) s->drain_until = until;
      s->stop = true;
    }
    s->wake.notify_all();
  }
  for (auto& s : shards_) {
    if (s->thread.joinable()) s->thread.join();
  }
  uint64_t left = 0;
  for (auto& s : shards_) {
    std::lock_guard<std::mutex> g(s->mu);
    left += s->queue.size();
    s->queue.clear();
  }
  if (left == 0) return;
  pending_ -= left;
  dropped_ += left;
  oskel::Log("process source: " + std::to_string(left) +
             " process events not handled: the sensor stopped before it could");
}

void TProcessDispatcher::Run(TShard& shard) {
  for (;;) {
    RProcessEvent ev;
    {
      std::unique_lock<std::mutex> g(shard.mu);
      shard.wake.wait(g, [&] { return shard.stop || !shard.queue.empty(); });
      // A stopped worker keeps handling only while events remain and the deadline has not passed;
      // with a zero drain the deadline is already past when it is checked.
      if (shard.stop &&
          (shard.queue.empty() || std::chrono::steady_clock::now() >= shard.drain_until)) {
        return;
      }
      ev = std::move(shard.queue.front());
      shard.queue.pop_front();
    }
    try {
      raise_(ev);
    } catch (...) {
      // The component counted it; a dispatcher thread never dies of a handler.
    }
    --pending_;
  }
}

int DefaultProcessDispatchThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  // An unknown concurrency (0) gives 2 threads; 16 cores give 4.
  return static_cast<int>(std::clamp(n, 2u, 4u));
}

RProcessSourceStats DispatchedSourceStats(uint64_t received, uint64_t lost,
                                          const TProcessDispatcher* dispatcher) {
  RProcessSourceStats s;
  s.Received = received;
  s.Lost = lost;
  s.Dropped = dispatcher ? dispatcher->Dropped() : 0;
  s.Queued = dispatcher ? dispatcher->Pending() : 0;
  return s;
}
