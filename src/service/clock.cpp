#include "service/clock.h"

#include <thread>

namespace oskel {

namespace {

class TSystemClock : public TClock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void SleepMs(long ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

std::shared_ptr<TClock> SystemClock() {
  static std::shared_ptr<TClock> clock = std::make_shared<TSystemClock>();
  return clock;
}

}  // namespace oskel
