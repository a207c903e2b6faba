// Answers kept for a while: a busy sensor asks the same few questions (account names, file paths)
// thousands of times a second, and each answer costs system calls or a directory service.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace oskel {

// Thread-safe. An answer is kept for `life`; past `max_entries` the cache starts afresh.
template <typename Key, typename Value>
class TExpiringCache {
 public:
  TExpiringCache(std::chrono::steady_clock::duration life, size_t max_entries)
      : life_(life), max_entries_(max_entries) {}

  // The kept answer for `key`, else find(key), kept. `find` runs outside the lock (it may be slow).
  template <typename Find>
  Value Get(const Key& key, Find find) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && now < it->second.expires) return it->second.value;
    }
    Value value = find(key);
    std::lock_guard<std::mutex> g(mu_);
    if (entries_.size() >= max_entries_) entries_.clear();
    entries_[key] = {value, now + life_};
    return value;
  }

 private:
  struct REntry {
    Value value;
    std::chrono::steady_clock::time_point expires;
  };
  const std::chrono::steady_clock::duration life_;
  const size_t max_entries_;
  std::mutex mu_;
  std::unordered_map<Key, REntry> entries_;
};

}  // namespace oskel
