// The clock seam: every reading of the time and every wait in the service goes through a TClock,
// so tests advance time instead of sleeping.
#pragma once

#include <chrono>
#include <memory>

#include "tools/localtime.h"

namespace oskel {

class TClock {
 public:
  virtual ~TClock() = default;
  virtual TimePoint Now() = 0;
  virtual void SleepMs(long ms) = 0;
};

// The real clock: system time, real sleeps.
std::shared_ptr<TClock> SystemClock();

// A clock for tests: Now() starts at `start` and moves only when SleepMs or Advance is called.
class TManualClock : public TClock {
 public:
  explicit TManualClock(TimePoint start = std::chrono::system_clock::now()) : now_(start) {}
  TimePoint Now() override { return now_; }
  void SleepMs(long ms) override { now_ += std::chrono::milliseconds(ms); }
  void Advance(std::chrono::milliseconds d) { now_ += d; }

 private:
  TimePoint now_;
};

}  // namespace oskel
