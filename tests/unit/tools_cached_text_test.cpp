// The cached host name: one lookup per time-to-live, and a slow lookup never holds up the callers
// that already have a text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/cached_text.h"

namespace {

using namespace std::chrono_literals;
using oskel::TCachedText;

TEST(CachedText, LooksUpOncePerTimeToLive) {
  std::atomic<int> lookups{0};
  TCachedText::TimePoint now{};
  TCachedText cache([&] { return "host-" + std::to_string(++lookups); }, 60s, [&] { return now; });
  struct Step {
    std::chrono::seconds advance;
    const char* text;
    int lookups;
  } steps[] = {
      {0s, "host-1", 1},   // the first call looks up
      {0s, "host-1", 1},   // then the text is kept
      {59s, "host-1", 1},  // up to the time-to-live
      {1s, "host-2", 2},   // and looked up afresh once it has passed
      {30s, "host-2", 2},
  };
  for (const Step& s : steps) {
    now += s.advance;
    EXPECT_EQ(cache.Get(), s.text);
    EXPECT_EQ(lookups.load(), s.lookups);
  }
}

TEST(CachedText, AFailedLookupIsKeptTooSoADeadResolverIsAskedOncePerTimeToLive) {
  int lookups = 0;
  TCachedText::TimePoint now{};
  TCachedText cache([&] { return ++lookups, std::string(); }, 60s, [&] { return now; });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(cache.Get(), "");
  EXPECT_EQ(lookups, 1);
}

TEST(CachedText, WhileALookupIsSlowOthersGetTheOldTextAndTheFirstCallersWait) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> lookups{0};
  std::atomic<bool> looking{false};
  TCachedText::TimePoint now{};
  std::mutex now_lock;
  auto clock = [&] {
    std::lock_guard<std::mutex> g(now_lock);
    return now;
  };
  TCachedText cache(
      [&] {
        int n = ++lookups;
        if (n == 1) return std::string("old");
        looking = true;
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return release; });
        return std::string("new");
      },
      60s, clock);
  ASSERT_EQ(cache.Get(), "old");
  {
    std::lock_guard<std::mutex> g(now_lock);
    now += 61s;
  }
  auto slow = std::async(std::launch::async, [&] { return cache.Get(); });
  while (!looking) std::this_thread::sleep_for(1ms);
  // The lookup hangs (a resolver timing out): other callers are not held up.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cache.Get(), "old");
  EXPECT_EQ(lookups.load(), 2);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get(), "new");
  EXPECT_EQ(cache.Get(), "new");
  EXPECT_EQ(lookups.load(), 2);
}

TEST(CachedText, CallersBeforeTheFirstTextWaitForOneLookup) {
  std::atomic<int> lookups{0};
  TCachedText cache(
      [&] {
        ++lookups;
        std::this_thread::sleep_for(50ms);
        return std::string("host");
      },
      60s);
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return cache.Get(); }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), "host");
  EXPECT_EQ(lookups.load(), 1);
}

}  // namespace
