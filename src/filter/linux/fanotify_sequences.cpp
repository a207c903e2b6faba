#include "filter/linux/fanotify_sequences.h"

#include <cstring>

namespace oskel::fanotify {

std::string TSequenceTracker::Key(uint32_t pid, std::string_view file) {
  std::string key(sizeof pid, '\0');
  std::memcpy(key.data(), &pid, sizeof pid);
  key.append(file);
  return key;
}

int64_t TSequenceTracker::Next(uint32_t pid, std::string_view file, bool write) {
  std::string key = Key(pid, file);
  auto it = open_.find(key);
  if (it == open_.end()) {
    if (open_.size() >= capacity_) open_.clear();
    it = open_.emplace(std::move(key), RCounts{}).first;
  }
  int64_t& n = write ? it->second.writes : it->second.reads;
  return n++;
}

void TSequenceTracker::Close(uint32_t pid, std::string_view file) { open_.erase(Key(pid, file)); }

}  // namespace oskel::fanotify
