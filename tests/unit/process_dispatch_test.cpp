// The hand-off between a process source's reading thread and the threads that call the handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "filter/cbprocess_dispatch.h"

namespace {

// Sets only the fields the tests read; the command line carries a sequence number or nothing.
RProcessEvent Event(uint32_t pid, TProcessEventKind kind, const std::string& cmd = "") {
  RProcessEvent ev;
  ev.ProcessId = pid;
  ev.Kind = kind;
  ev.CommandLine = cmd;
  return ev;
}

// Blocks the dispatcher threads until Open().
class TGate {
 public:
  // Waits on the predicate, so a spurious wakeup is ignored and an Open() before the wait does not
  // block.
  void Wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return open_; });
  }
  void Open() {
    {
      // open_ changes under the lock, so a waiter between its check and its sleep cannot miss the
      // notify.
      std::lock_guard<std::mutex> g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST(ProcessDispatch, EventsOfOneProcessKeepTheirOrderAcrossThreads) {
  std::mutex mu;
  std::map<uint32_t, std::vector<int>> seen;  // pid -> sequence numbers in handling order
  std::atomic<int> handled{0};
  // Three threads and a capacity far above the 4000 events posted, so nothing should be dropped.
  TProcessDispatcher d(
      [&](const RProcessEvent& ev) {
        // A per-pid delay makes handlers finish at different speeds, so any reordering across
        // threads would show.
        std::this_thread::sleep_for(std::chrono::microseconds(ev.ProcessId % 7));
        std::lock_guard<std::mutex> g(mu);
        seen[ev.ProcessId].push_back(std::stoi(ev.CommandLine));
        ++handled;
      },
      3, 100000);
  constexpr int kPerPid = 200;
  for (int i = 0; i < kPerPid; ++i) {
    // Pids are interleaved, so each pid's events arrive spread among the others.
    for (uint32_t pid = 1; pid <= 20; ++pid) {
      ASSERT_TRUE(d.Post(Event(pid, TProcessEventKind::Creation, std::to_string(i))));
    }
  }
  while (handled < kPerPid * 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stop comes only after all 4000 are handled, so no drop can come from it.
  d.Stop();
  for (const auto& [pid, order] : seen) {
    ASSERT_EQ(order.size(), static_cast<size_t>(kPerPid)) << pid;
    // Each pid must see 0..199 in order, whichever thread ran each event.
    for (int i = 0; i < kPerPid; ++i) ASSERT_EQ(order[i], i) << "pid " << pid;
  }
  EXPECT_EQ(d.Dropped(), 0u);
}

TEST(ProcessDispatch, AFullQueueDropsAndCountsWithoutBlockingThePoster) {
  TGate gate;
  std::atomic<bool> in_handler{false};
  std::atomic<int> handled{0};
  TProcessDispatcher d(
      [&](const RProcessEvent&) {
        in_handler = true;
        gate.Wait();
        ++handled;
      },
      1, 4);
  // With one thread, this event is taken by the handler and held at the gate.
  ASSERT_TRUE(d.Post(Event(1, TProcessEventKind::Creation)));
  while (!in_handler) std::this_thread::yield();  // the thread holds one event, the queue is empty
  // Capacity 4: these four fill the queue, and the next two posts are refused and counted whatever
  // their pid or kind.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(d.Post(Event(1, TProcessEventKind::Creation)));
  EXPECT_FALSE(d.Post(Event(1, TProcessEventKind::Creation)));
  EXPECT_FALSE(d.Post(Event(5, TProcessEventKind::Termination)));
  EXPECT_EQ(d.Dropped(), 2u);
  EXPECT_EQ(d.Pending(), 5u) << "four queued, one in the handler; drops are not pending";
  gate.Open();
  while (handled < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (d.Pending() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(d.Post(Event(1, TProcessEventKind::Termination))) << "room again once drained";
  d.Stop();
}

TEST(ProcessDispatch, StopDiscardsTheQueueAndWaitsForTheEventInHand) {
  TGate gate;
  std::atomic<bool> in_handler{false};
  std::atomic<int> finished{0};
  auto d = std::make_unique<TProcessDispatcher>(
      [&](const RProcessEvent&) {
        in_handler = true;
        gate.Wait();
        ++finished;
      },
      1, 100);
  // One event reaches the handler; the other 49 wait in the queue.
  for (int i = 0; i < 50; ++i) d->Post(Event(7, TProcessEventKind::Creation));
  while (!in_handler) std::this_thread::yield();
  // Stop runs on its own thread because it must block while the handler is held at the gate.
  std::thread stopper([&] { d->Stop(); });
  // Gives Stop time to return if it did not wait for the handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(finished.load(), 0) << "Stop must not return while a handler runs";
  gate.Open();
  stopper.join();
  EXPECT_EQ(finished.load(), 1) << "the queued events were discarded";
  EXPECT_EQ(d->Pending(), 0u);
  EXPECT_EQ(d->Dropped(), 49u) << "and counted";
  // Posting is refused once stopped.
  EXPECT_FALSE(d->Post(Event(7, TProcessEventKind::Creation)));
}

// A stop given time hands the queued events to the handlers until it runs out; every event is
// handled or counted as dropped.
TEST(ProcessDispatch, AStopWithTimeHandsOnWhatIsQueuedAndCountsTheRest) {
  struct Case {
    std::chrono::milliseconds drain;
    bool all_handled;
  };
  // 10 s is enough to hand on all 200 events; 30 ms is not, since 200 events of 2 ms on two
  // threads take about 200 ms.
  for (const Case c : {Case{std::chrono::milliseconds(10000), true},
                       Case{std::chrono::milliseconds(30), false}}) {
    SCOPED_TRACE(c.drain.count());
    TGate gate;
    std::atomic<int> handled{0};
    auto d = std::make_unique<TProcessDispatcher>(
        [&](const RProcessEvent&) {
          gate.Wait();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          ++handled;
        },
        2, 1000);
    constexpr int kEvents = 200;
    for (int i = 0; i < kEvents; ++i) {
      // Distinct pids, so the two threads can share the work.
      d->Post(Event(static_cast<uint32_t>(i), TProcessEventKind::Creation));
    }
    std::thread stopper([&] { d->Stop(c.drain); });
    // Stop begins while the handlers are blocked, so its drain time starts before any event is
    // handled.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gate.Open();
    stopper.join();
    // Every posted event is counted exactly once, as handled or as dropped.
    EXPECT_EQ(handled.load() + static_cast<int>(d->Dropped()), kEvents);
    EXPECT_EQ(d->Pending(), 0u);
    if (c.all_handled) {
      EXPECT_EQ(handled.load(), kEvents);
    } else {
      EXPECT_GT(d->Dropped(), 0u) << "30 ms cannot take 200 events of 2 ms on two threads";
    }
  }
}

TEST(ProcessDispatch, AThrowingHandlerDoesNotEndItsThread) {
  std::atomic<int> handled{0};
  TProcessDispatcher d(
      [&](const RProcessEvent& ev) {
        ++handled;
        // Two of the three events throw; handled reaching 3 shows the single thread kept taking
        // events after each throw.
        if (ev.ProcessId == 2) throw std::runtime_error("bad handler");
      },
      1, 100);
  for (uint32_t pid : {2u, 2u, 3u}) d.Post(Event(pid, TProcessEventKind::Creation));
  while (handled < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(handled.load(), 3);
}
