// What was learnt from reading a file (its digests, its MIME type), remembered per version of the
// file: the same device, inode, size, modification and change time. A write changes the times, so
// a changed file is read again; an unchanged one (a program's image at every exec and exit, a
// library read by every compile) is read once, even when several threads ask for it at the same
// time. Bounded; thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

  // One thread's read of one version, which other threads asking for that version wait for. It
  // ends when the claim is destroyed (after Put, when the read gave something to remember).
  class TClaim {
   public:
    TClaim() = default;
    TClaim(const TClaim&) = delete;
    TClaim& operator=(const TClaim&) = delete;
    ~TClaim() {
      if (cache_) cache_->Release(version_);
    }

   private:
    friend class TFileVersionCache;
    TFileVersionCache* cache_ = nullptr;
    RFileVersion version_;
  };

  std::optional<FileContent> Find(const RFileVersion& version);
  // What is known of `version`. When nothing is, and another thread is reading that version,
  // waits for its read to end and looks again; when nobody is, `claim` takes the read over and
  // the caller reads the file (so two threads never read the same version at once).
  std::optional<FileContent> FindOrClaim(const RFileVersion& version, TClaim* claim);
  // Remembers `content` (digests Hashed) for `version`; the least recently used entry goes when
  // the cache is full.
  void Put(const RFileVersion& version, const FileContent& content);
  void Clear();

 private:
  struct RHash {
    size_t operator()(const RFileVersion& v) const;
  };
  void Release(const RFileVersion& version);

  using TOrder = std::list<RFileVersion>;  // most recently used first
  struct REntry {
    FileContent content;
    TOrder::iterator at;
  };
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable released_;
  TOrder order_;
  std::unordered_map<RFileVersion, REntry, RHash> entries_;
  std::unordered_set<RFileVersion, RHash> reading_;  // versions being read under a claim
};

// The process's cache of file contents (4,096 versions).
TFileVersionCache& FileContentCache();

}  // namespace oskel
