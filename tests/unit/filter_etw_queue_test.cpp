// The queue between an ETW consumer and its dispatcher: the consumer never waits, what does not fit
// is counted, and Stop ends the dispatcher even while it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "filter/windows/etw_queue.h"

namespace {

using namespace std::chrono_literals;

TEST(EtwQueue, WhatDoesNotFitIsDroppedAndCountedInOrderOfArrival) {
  TEtwQueue<int> q(3);
  for (int i = 1; i <= 5; ++i) q.Push(i);
  EXPECT_EQ(q.Dropped(), 2u);
  std::deque<int> batch;
  ASSERT_TRUE(q.Take(&batch, 0ms));
  EXPECT_EQ(batch, (std::deque<int>{1, 2, 3}));
  batch.clear();
  q.Push(6);  // room again
  ASSERT_TRUE(q.Take(&batch, 0ms));
  EXPECT_EQ(batch, (std::deque<int>{6}));
  batch.clear();
  EXPECT_TRUE(q.Take(&batch, 10ms)) << "a quiet queue still returns, to let the caller report";
  EXPECT_TRUE(batch.empty());
}

TEST(EtwQueue, StopWakesAWaitingDispatcherAndTakesNothingMore) {
  TEtwQueue<int> q(8);
  auto dispatcher = std::async(std::launch::async, [&] {
    std::deque<int> batch;
    int rounds = 0;
    while (q.Take(&batch, 60s)) {
      batch.clear();
      ++rounds;
    }
    return rounds;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(q.Stop());
  ASSERT_EQ(dispatcher.wait_for(5s), std::future_status::ready) << "Stop did not end the wait";
  EXPECT_EQ(dispatcher.get(), 0);
  EXPECT_FALSE(q.Stop()) << "a second Stop is a no-op";
  q.Push(1);
  EXPECT_EQ(q.Dropped(), 0u) << "after Stop nothing is queued or counted";
  std::deque<int> batch;
  EXPECT_FALSE(q.Take(&batch, 0ms));
  EXPECT_TRUE(batch.empty());
}

}  // namespace
