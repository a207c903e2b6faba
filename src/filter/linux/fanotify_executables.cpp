/*
 * Keeps three bounded tables keyed by file string: verdicts, pending Creates with their creator
 * and time, and writer keys built by PidFileKey from a pid and a file. A table that reaches
 * capacity is emptied before the insertion; the pending table first drops entries older than
 * kPendingForNs.
 */
#include "filter/linux/fanotify_executables.h"

#include <iterator>

#include "filter/linux/fanotify_sequences.h"

namespace oskel::fanotify {

const TExecutableFiles::RVerdict* TExecutableFiles::Find(std::string_view file) const {
  auto it = known_.find(std::string(file));
  return it == known_.end() ? nullptr : &it->second;
}

void TExecutableFiles::Set(std::string_view file, RVerdict verdict) {
  // Emptying the whole table keeps it under capacity; every file is then read again.
  if (known_.size() >= capacity_) known_.clear();
  known_[std::string(file)] = verdict;
}

void TExecutableFiles::NotePending(std::string_view file, uint32_t pid, int64_t seen_ns) {
  if (pending_.size() >= capacity_) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      // At seen_ns 40 s, an entry seen at 5 s is 35 s old, beyond 30 s, and goes.
      it = seen_ns - it->second.seen_ns > kPendingForNs ? pending_.erase(it) : std::next(it);
    }
    if (pending_.size() >= capacity_) pending_.clear();
  }
  pending_[std::string(file)] = RPending{pid, seen_ns};
}

bool TExecutableFiles::TakePending(std::string_view file, int64_t now_ns, uint32_t* pid) {
  if (pending_.empty()) return false;
  auto it = pending_.find(std::string(file));
  if (it == pending_.end()) return false;
  const RPending p = it->second;
  // Erased even when too old, so a stale entry cannot answer a later call.
  pending_.erase(it);
  if (now_ns - p.seen_ns > kPendingForNs) return false;
  *pid = p.pid;
  return true;
}

bool TExecutableFiles::StartWriter(uint32_t pid, std::string_view file) {
  if (writers_.size() >= capacity_) writers_.clear();
  // insert reports true only when the key was absent: the first write of the sequence.
  return writers_.insert(PidFileKey(pid, file)).second;
}

void TExecutableFiles::EndWriter(uint32_t pid, std::string_view file) {
  if (!writers_.empty()) writers_.erase(PidFileKey(pid, file));
}

void TExecutableFiles::Forget(std::string_view file) {
  const std::string key(file);
  known_.erase(key);
  pending_.erase(key);
}

void TExecutableFiles::Clear() {
  known_.clear();
  pending_.clear();
  writers_.clear();
}

}  // namespace oskel::fanotify
