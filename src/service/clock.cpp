/*
 * Provides the process-wide real clock: the first SystemClock call builds one TSystemClock, and
 * every later call returns that same shared object.
 */
#include "service/clock.h"

#include <mutex>
#include <random>
#include <thread>

namespace oskel {

namespace {

class TSystemClock : public TClock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void SleepMs(long ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  double RandomFraction() override {
    // Every holder shares one engine, so draws from several threads are serialized.
    std::lock_guard<std::mutex> g(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

std::shared_ptr<TClock> SystemClock() {
  static std::shared_ptr<TClock> clock = std::make_shared<TSystemClock>();
  return clock;
}

}  // namespace oskel
