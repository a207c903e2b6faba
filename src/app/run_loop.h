// The timer of the service in the foreground: a tick every tick_ms, counted from the end of the
// previous tick, until Stop() is called (from any thread, also a signal thread).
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

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
};

}  // namespace oskel::app
