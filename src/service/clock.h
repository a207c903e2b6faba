// The clock seam: every reading of the time and every wait in the service goes through a TClock,
// so tests advance time instead of sleeping.
//
// Two clocks: Now() is the wall clock, for stamps in rows and lines only; Monotonic() never
// steps, for every schedule, back-off and time-out. An NTP step, a VM resume or an administrator
// setting the date moves the first and not the second.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "tools/localtime.h"

namespace oskel {

using SteadyPoint = std::chrono::steady_clock::time_point;

class TClock {
 public:
  virtual ~TClock() = default;
  virtual TimePoint Now() = 0;
  // The real monotonic clock unless a test clock moves its own.
  virtual SteadyPoint Monotonic() { return std::chrono::steady_clock::now(); }
  virtual void SleepMs(long ms) = 0;
  // A random number in [0, 1) for the jitter of schedules (a retry's wait, the first upload);
  // 0, no jitter, unless the clock draws them.
  virtual double RandomFraction() { return 0; }
};

// The real clock: system time, real sleeps, random numbers seeded by the system.
std::shared_ptr<TClock> SystemClock();

// A clock for tests: Now() starts at `start`; both clocks move only when SleepMs or Advance is
// called, and StepWall moves the wall clock alone (what an NTP step does). Its random numbers are
// what the test sets.
class TManualClock : public TClock {
 public:
  explicit TManualClock(TimePoint start = std::chrono::system_clock::now()) : now_(start) {}
  TimePoint Now() override {
    std::lock_guard<std::mutex> g(lock_);
    return now_;
  }
  SteadyPoint Monotonic() override {
    std::lock_guard<std::mutex> g(lock_);
    return mono_;
  }
  void SleepMs(long ms) override { Advance(std::chrono::milliseconds(ms)); }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> g(lock_);
    now_ += d;
    mono_ += d;
  }
  void StepWall(std::chrono::system_clock::duration d) {
    std::lock_guard<std::mutex> g(lock_);
    now_ += d;
  }
  // What RandomFraction returns from now on (0 at first: no jitter). Kept in [0, 1).
  void SetRandomFraction(double f) {
    std::lock_guard<std::mutex> g(lock_);
    fraction_ = f < 0 ? 0 : (f >= 1 ? 0.999999 : f);
  }
  double RandomFraction() override {
    std::lock_guard<std::mutex> g(lock_);
    return fraction_;
  }

 private:
  std::mutex lock_;  // the upload reads the time on two threads while a test moves it
  double fraction_ = 0;
  TimePoint now_;
  SteadyPoint mono_{std::chrono::hours(1)};
};

}  // namespace oskel
