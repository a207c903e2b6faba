/*
 * A least-recently-used map from file version to content, with a set of versions currently being
 * read. FindOrClaim and Release coordinate readers through mu_ and the released_ condition
 * variable, and Put stores results. A version is read by one claimant while other threads asking
 * for it wait.
 */
#include "tools/file_version_cache.h"

namespace oskel {

size_t TFileVersionCache::RHash::operator()(const RFileVersion& v) const {
  // The device seeds the hash; each other field is xored in and multiplied, and the final shift
  // folds high bits into the low ones.
  uint64_t h = v.device * 0x9E3779B97F4A7C15ull;
  for (uint64_t x :
       {v.inode, v.size, static_cast<uint64_t>(v.mtime_ns), static_cast<uint64_t>(v.ctime_ns)}) {
    h = (h ^ x) * 0x100000001B3ull;
  }
  return static_cast<size_t>(h ^ (h >> 29));
}

std::optional<FileContent> TFileVersionCache::Find(const RFileVersion& version) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(version);
  if (it == entries_.end()) return std::nullopt;
  // splice moves the entry to the front without invalidating the iterator that entries_ stores.
  order_.splice(order_.begin(), order_, it->second.at);
  return it->second.content;
}

std::optional<FileContent> TFileVersionCache::FindOrClaim(const RFileVersion& version,
                                                          TClaim* claim) {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    auto it = entries_.find(version);
    if (it != entries_.end()) {
      order_.splice(order_.begin(), order_, it->second.at);
      return it->second.content;
    }
    if (reading_.count(version) == 0) break;
    // The wait releases mu_; on waking, the loop looks again, because the reader may have stored
    // nothing, in which case this caller claims the version itself.
    released_.wait(g);
  }
  reading_.insert(version);
  // The claim is filled only on this path, so a found entry leaves `claim` inert and its
  // destructor releases nothing.
  claim->cache_ = this;
  claim->version_ = version;
  return std::nullopt;
}

void TFileVersionCache::Release(const RFileVersion& version) {
  {
    std::lock_guard<std::mutex> g(mu_);
    reading_.erase(version);
  }
  // notify_all is used because waiters for different versions share one condition variable; it
  // runs after the lock is dropped.
  released_.notify_all();
}

void TFileVersionCache::Put(const RFileVersion& version, const FileContent& content) {
  // A capacity of 0 stores nothing, so every lookup misses.
  if (capacity_ == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(version);
  if (it != entries_.end()) {
    it->second.content = content;
    order_.splice(order_.begin(), order_, it->second.at);
    return;
  }
  if (entries_.size() >= capacity_) {
    // The back of order_ is the least recently used version and also its key in entries_.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(version);
  entries_.emplace(version, REntry{content, order_.begin()});
}

// reading_ is left alone, so claims in progress stay valid and still release their versions.
void TFileVersionCache::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  entries_.clear();
  order_.clear();
}

TFileVersionCache& FileContentCache() {
  static TFileVersionCache cache(4096);
  return cache;
}

}  // namespace oskel
