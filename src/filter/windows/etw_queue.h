// The bounded queue between an ETW session's consuming thread, which must never wait, and the one
// dispatcher thread that tracks the events and calls the component. Portable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

template <typename T>
class TEtwQueue {
 public:
  explicit TEtwQueue(size_t limit) : limit_(limit ? limit : 1) {}

  // Consuming thread. An item that does not fit is dropped and counted; after Stop nothing is
  // taken. Never waits on the dispatcher.
  void Push(T item) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
      if (queue_.size() >= limit_) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  // Dispatcher. Waits at most `wait` for items and moves every queued one into `batch` (which
  // should be empty). false once Stop was called: the dispatcher then ends.
  bool Take(std::deque<T>* batch, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, wait, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return false;
    batch->swap(queue_);
    return true;
  }

  // Ends Take and Push. true the first time.
  bool Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return false;
      stopping_ = true;
    }
    cv_.notify_all();
    return true;
  }

  uint64_t Dropped() const { return dropped_; }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
};
