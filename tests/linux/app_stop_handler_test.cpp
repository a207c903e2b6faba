// The stop handler of the foreground sensor: SIGTERM/SIGINT run the stop once, on another thread,
// and the handler's end waits for a stop in progress, so what the stop reaches may go right after.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "app/platform.h"

namespace {

using namespace std::chrono_literals;
using oskel::app::TStopHandler;

// Takes the stop signals still pending, so none reaches the next handler or ends the program.
void DrainStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  const timespec none{0, 0};
  while (sigtimedwait(&stop, nullptr, &none) > 0) {
  }
}

// Keeps this test program's signal mask as it was: the handler blocks SIGINT and SIGTERM in the
// calling thread, and programs the later tests start would inherit that.
class StopHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pthread_sigmask(SIG_BLOCK, nullptr, &saved_);
    // A signal to the process goes to any thread that does not block it, and a thread that an
    // earlier test left running would die of it with the whole program.
    if (std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()) > 1) {
      GTEST_SKIP() << "other threads run in this program: run the test alone (ctest does)";
    }
  }
  void TearDown() override {
    DrainStopSignals();
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_;
};

// Waits up to 10 s for `count` to reach `want`.
bool Eventually(const std::atomic<int>& count, int want) {
  for (int i = 0; i < 1000 && count.load() < want; ++i) std::this_thread::sleep_for(10ms);
  return count.load() >= want;
}

TEST_F(StopHandlerTest, EachStopSignalStopsOnceOnAnotherThread) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::atomic<int> calls{0};
    std::thread::id caller;
    {
      TStopHandler handler([&] {
        caller = std::this_thread::get_id();
        ++calls;
      });
      ASSERT_EQ(kill(getpid(), sig), 0);
      ASSERT_TRUE(Eventually(calls, 1)) << "no stop after signal " << sig;
      ASSERT_EQ(kill(getpid(), sig), 0);
      ASSERT_EQ(kill(getpid(), SIGTERM), 0);
      std::this_thread::sleep_for(100ms);
    }
    DrainStopSignals();
    EXPECT_EQ(calls.load(), 1) << "signal " << sig;
    EXPECT_NE(caller, std::this_thread::get_id());
  }
}

TEST_F(StopHandlerTest, EndsWithoutASignalAndNeverStops) {
  std::atomic<int> calls{0};
  {
    TStopHandler handler([&] { ++calls; });
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(StopHandlerTest, EndWaitsForTheStopInProgress) {
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  {
    TStopHandler handler([&] {
      ++started;
      std::this_thread::sleep_for(300ms);
      finished = true;
    });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(Eventually(started, 1));
  }
  EXPECT_TRUE(finished.load()) << "the handler ended while its stop still ran";
}

}  // namespace
