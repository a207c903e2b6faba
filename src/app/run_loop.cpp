/*
 * Run sleeps on a condition variable that Stop signals, so a stop ends the wait at once; Stop and
 * SetStopHook share one mutex.
 */
#include "app/run_loop.h"

#include <chrono>

namespace oskel::app {

void TRunLoop::Run(long tick_ms, const std::function<void()>& tick) {
  std::unique_lock<std::mutex> l(lock_);
  while (!stop_) {
    if (wake_.wait_for(l, std::chrono::milliseconds(tick_ms), [this] { return stop_; })) break;
    // Unlocked so that Stop can run during a tick.
    l.unlock();
    tick();
    l.lock();
  }
}

void TRunLoop::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  stop_ = true;
  wake_.notify_all();
  if (hook_) hook_();
}

void TRunLoop::SetStopHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(lock_);
  hook_ = std::move(hook);
  if (stop_ && hook_) hook_();
}

}  // namespace oskel::app
