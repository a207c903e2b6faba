// The timer of the service in the foreground: a tick every tick_ms, counted from the end of the
// previous tick, until Stop() is called (from any thread, also a signal thread). A tick in
// progress is told through the stop hook, so it can cut its work short.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace oskel::app {

class TRunLoop {
 public:
  // Calls `tick` every `tick_ms` until Stop(). A tick in progress finishes first.
  void Run(long tick_ms, const std::function<void()>& tick);
  void Stop();
  // `hook` runs on the stopping thread when Stop() is called, or at once when it was called
  // already; an empty hook removes it. Stop() and SetStopHook() never run a hook at the same time
  // as each other, so a hook removed is never running afterwards.
  void SetStopHook(std::function<void()> hook);

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::function<void()> hook_;
};

}  // namespace oskel::app
