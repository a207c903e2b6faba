#include "filter/linux/fanotify_sequences.h"

#include <algorithm>
#include <cstring>

namespace oskel::fanotify {

namespace {

// FNV-1a: cheap and stable; the digest only tells an unchanged file from a changed one.
uint64_t Fnv(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

bool FileEdgesDigest(int64_t size,
                     const std::function<bool(int64_t, int64_t, std::string*)>& pread,
                     uint64_t* digest) {
  uint64_t h = Fnv(14695981039346656037ull, std::string_view(reinterpret_cast<char*>(&size),
                                                             sizeof size));
  const int64_t head = std::min(size, kEdgeBytes);
  const int64_t tail_from = std::max(head, size - kEdgeBytes);
  std::string bytes;
  for (auto [from, length] : {std::pair{int64_t{0}, head}, {tail_from, size - tail_from}}) {
    if (length == 0) continue;
    if (!pread(from, length, &bytes) || static_cast<int64_t>(bytes.size()) != length) return false;
    h = Fnv(h, bytes);
  }
  *digest = h;
  return true;
}

std::string PidFileKey(uint32_t pid, std::string_view file) {
  std::string key(sizeof pid, '\0');
  std::memcpy(key.data(), &pid, sizeof pid);
  key.append(file);
  return key;
}

TSequenceTracker::RCounts& TSequenceTracker::Sequence(uint32_t pid, std::string_view file) {
  std::string key = PidFileKey(pid, file);
  auto it = open_.find(key);
  if (it == open_.end()) {
    if (open_.size() >= capacity_) open_.clear();
    it = open_.emplace(std::move(key), RCounts{}).first;
  }
  return it->second;
}

int64_t TSequenceTracker::StartOffset(std::string_view file, const TFileReader& read) const {
  auto it = known_.find(std::string(file));
  if (it == known_.end() || it->second.size == 0) return 0;
  RFileNow now;
  if (!read(it->second.size, &now) || now.size < it->second.size) return 0;  // gone or shrunk
  return now.digest == it->second.digest ? it->second.size : 0;
}

int64_t TSequenceTracker::Write(uint32_t pid, std::string_view file, int64_t seen_ns,
                                const TFileReader& read, bool place, bool* first,
                                bool others_follow) {
  RCounts& seq = Sequence(pid, file);
  if (first) *first = seq.writes == 0;
  if (seq.writes++ != 0) return seq.writes - 1;
  if (!place) return 0;
  const int64_t start = StartOffset(file, read);
  // What was known still holds for an append; after anything else it is void.
  if (start == 0) {
    if (others_follow) {
      Forget(file);  // void, and what the file holds now may be another's
    } else {
      Learn(file, seen_ns, read);
    }
  }
  return start;
}

bool TSequenceTracker::Writing(uint32_t pid, std::string_view file) const {
  auto it = open_.find(PidFileKey(pid, file));
  return it != open_.end() && it->second.writes != 0;
}

int64_t TSequenceTracker::Read(uint32_t pid, std::string_view file) {
  return Sequence(pid, file).reads++;
}

void TSequenceTracker::Close(uint32_t pid, std::string_view file, bool wrote, int64_t seen_ns,
                             const TFileReader& read, bool writes_follow) {
  auto it = open_.find(PidFileKey(pid, file));
  // A sequence that wrote nothing (`touch`, `mktemp`) changed nothing known: reading the file
  // now could only take in what came after it.
  const bool changed = it != open_.end() && it->second.writes != 0;
  if (it != open_.end()) open_.erase(it);
  if (wrote && changed && !writes_follow) Learn(file, seen_ns, read);
}

void TSequenceTracker::Learn(std::string_view file, int64_t seen_ns, const TFileReader& read) {
  if (!place_writes_) return;
  RFileNow now;
  if (!read(-1, &now)) {
    Forget(file);
    return;
  }
  // Modified after the event was seen: what was read may hold a later sequence's writes, which
  // would then look unchanged to that sequence. What was known before still precedes it.
  if (now.mtime_ns > seen_ns) return;
  if (known_.size() >= capacity_) known_.clear();
  known_[std::string(file)] = RFileEdges{now.size, now.digest};
}

}  // namespace oskel::fanotify
