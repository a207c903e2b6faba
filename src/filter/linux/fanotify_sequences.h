// The Position of the fanotify source's read and write events. The kernel reports that a file
// was read or written, not where; a Windows filter reports the offset, and the monitors keep only
// the operation at offset 0, which for a file read or written from start to end is one event per
// open-to-close sequence. This tracker gives the same shape: the first read and the first write of
// a file by a process get 0, later ones their ordinal (1, 2 ...), until that process closes the
// file. Single-threaded: the source's dispatcher owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace oskel::fanotify {

class TSequenceTracker {
 public:
  // `capacity` bounds the open sequences held (files held open for ever, closes lost in an
  // overflow); when it is reached every sequence is forgotten and starts again at 0.
  explicit TSequenceTracker(size_t capacity = 65536) : capacity_(capacity) {}

  // The Position of one read (`write` false) or write of the file `file` by `pid`.
  int64_t Next(uint32_t pid, std::string_view file, bool write);
  // `pid` closed `file`: its sequence ends.
  void Close(uint32_t pid, std::string_view file);
  // Forgets every sequence (after the kernel lost events, nothing known is sure).
  void Clear() { open_.clear(); }
  size_t size() const { return open_.size(); }

 private:
  struct RCounts {
    int64_t reads = 0;
    int64_t writes = 0;
  };
  static std::string Key(uint32_t pid, std::string_view file);

  size_t capacity_;
  std::unordered_map<std::string, RCounts> open_;
};

}  // namespace oskel::fanotify
