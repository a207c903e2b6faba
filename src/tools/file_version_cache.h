// What was learnt from reading a file (its digests, its MIME type), remembered per version of the
// file: the same device, inode, size, modification and change time. A write changes the times, so
// a changed file is read again; an unchanged one (a program's image at every exec and exit, a
// library read by every compile) is read once. Bounded; thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tools/hashes.h"

namespace oskel {

struct RFileVersion {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const RFileVersion&) const = default;
};

class TFileVersionCache {
 public:
  explicit TFileVersionCache(size_t capacity) : capacity_(capacity) {}

  std::optional<FileContent> Find(const RFileVersion& version);
  // Remembers `content` (digests Hashed) for `version`; the least recently used entry goes when
  // the cache is full.
  void Put(const RFileVersion& version, const FileContent& content);
  void Clear();

 private:
  struct RHash {
    size_t operator()(const RFileVersion& v) const;
  };
  using TOrder = std::list<RFileVersion>;  // most recently used first
  struct REntry {
    FileContent content;
    TOrder::iterator at;
  };
  const size_t capacity_;
  std::mutex mu_;
  TOrder order_;
  std::unordered_map<RFileVersion, REntry, RHash> entries_;
};

// The process's cache of file contents (4,096 versions).
TFileVersionCache& FileContentCache();

}  // namespace oskel
