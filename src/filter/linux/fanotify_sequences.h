// The Position of the fanotify source's read and write events. A Windows filter reports each
// request's byte offset and the monitors keep only the operation at offset 0; the kernel here
// reports that a file was read or written, not where. This tracker gives the same shape per
// open-to-close sequence of a file by a process:
//
// - Writes. The first write of a sequence gets the offset the sequence most likely began at: 0
//   for a file not known yet, an empty file, or a file whose old content changed (truncated,
//   rewritten from the start); the file's size at the end of its last write sequence when the
//   file still begins and ends as it did then (an append). Later writes of the sequence get their
//   ordinal (1, 2 ...), never 0. What is known of a file (`RFileEdges`) is taken when a write
//   sequence on it ends (FAN_CLOSE_WRITE) or starts at 0, from the file itself, since no event
//   carries an offset or a size and events are handled after the fact.
// - Reads. Reading changes nothing the tracker could compare, so the first read of a sequence
//   gets 0 (most reads begin at the start), later ones their ordinal.
//
// `seen_ns`, given with each event, is a time before which every write to the file has its event
// in the events read so far (the source takes it before the read that drained the kernel queue):
// a file modified after it holds writes whose events are not handled yet, and is not learnt from.
// Writes whose events were read but come further on are told by the source (`writes_follow`,
// `others_follow`): a file holding them is not learnt from either.
//
// Where it is wrong: the first write sequence on a file seen by no earlier sequence (since the
// start, or since a Clear) is taken to begin at 0 even when it appends. A rewrite that leaves the
// first and last kEdgeBytes of the old content as they were and does not shrink the file is taken
// for an append (on Windows a write into the middle of a file is not at 0 either). A rewrite that
// lands between the end of the previous sequence and the moment its close is read from the kernel
// (well under a millisecond while the reader keeps up) may be read into that sequence's edges and
// taken for an append. While writes land before an earlier close is handled, the edges kept are
// older, and the first sequence on a file stays at 0 until one close is handled in a quiet moment:
// a file written without pause (a busy log, written while the dispatcher is behind) may never
// become known, and then every sequence on it is at 0, as before writes were placed.
// Single-threaded: the source's dispatcher owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace oskel::fanotify {

// The file as it is now: its size, modification time (ns since the epoch) and the digest of the
// edges of its first `prefix` bytes (see FileEdgesDigest).
struct RFileNow {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t digest = 0;
};
// Reads the file now, the digest taken over its first `prefix` bytes (the whole file when
// `prefix` < 0; no digest when the file is shorter). false when the file cannot be read.
using TFileReader = std::function<bool(int64_t prefix, RFileNow* now)>;

// The bytes of each end of a file's old content that an append must leave alone.
constexpr int64_t kEdgeBytes = 8192;

class TSequenceTracker {
 public:
  // `capacity` bounds the open sequences held (files held open for ever, closes lost in an
  // overflow) and, apart, the files known; when either is reached it is forgotten.
  // `place_writes` false: every write sequence is taken to begin at 0 and nothing is read of the
  // files (the behaviour before writes were placed; kept for the bench that compares the two).
  explicit TSequenceTracker(size_t capacity = 65536, bool place_writes = true)
      : capacity_(capacity), place_writes_(place_writes) {}

  // The Position of one write of `file` by `pid`, seen at `seen_ns` (ns since the epoch). At a
  // sequence's start the file is read through `read`; a sequence at 0 also makes what the file
  // holds then known (see Close), since a file written through a descriptor that processes share
  // is closed only when the last of them ends.
  // `place` false: the sequence is taken to begin at 0 without reading anything (a file of the
  // executable set, whose every change is reported). `first`, when given, tells whether this was
  // the sequence's first write. `others_follow`: writes of another process to the file come
  // further on in the events already read, so what the file holds now may hold theirs, and a
  // sequence at 0 does not make it known.
  int64_t Write(uint32_t pid, std::string_view file, int64_t seen_ns, const TFileReader& read,
                bool place = true, bool* first = nullptr, bool others_follow = false);
  // Whether `pid` has written `file` in its open sequence.
  bool Writing(uint32_t pid, std::string_view file) const;
  // The Position of one read of `file` by `pid`.
  int64_t Read(uint32_t pid, std::string_view file);
  // `pid` closed `file`. `wrote`: it had the file open for writing, so what the file holds now is
  // read through `read` and kept if its sequence wrote, unless the file was modified after `seen_ns` (the time the
  // close was seen, ns since the epoch): then a later writer is already in it, and what was known
  // before is kept instead.
  // `writes_follow`: writes to the file come further on in the events already read (another
  // sequence's, already in the file, perhaps: `touch f; printf x | tee f` handled late would take
  // tee's write for an append to what touch left); what was known before is kept instead.
  void Close(uint32_t pid, std::string_view file, bool wrote, int64_t seen_ns,
             const TFileReader& read, bool writes_follow = false);
  // `file` was created or deleted: what was known of it is void.
  void Forget(std::string_view file) { known_.erase(std::string(file)); }
  // Forgets everything (after the kernel lost events, nothing known is sure).
  void Clear() {
    open_.clear();
    known_.clear();
  }
  size_t size() const { return open_.size(); }
  size_t known() const { return known_.size(); }

 private:
  struct RCounts {
    int64_t reads = 0;
    int64_t writes = 0;
  };
  struct RFileEdges {
    int64_t size = 0;
    uint64_t digest = 0;
  };
  RCounts& Sequence(uint32_t pid, std::string_view file);
  int64_t StartOffset(std::string_view file, const TFileReader& read) const;
  void Learn(std::string_view file, int64_t seen_ns, const TFileReader& read);

  size_t capacity_;
  bool place_writes_;
  std::unordered_map<std::string, RCounts> open_;
  std::unordered_map<std::string, RFileEdges> known_;
};

// The key of what `pid` does to `file`: the process's id, then the file's key.
std::string PidFileKey(uint32_t pid, std::string_view file);

// The digest of the edges of a content `size` bytes long: its first kEdgeBytes and its last
// kEdgeBytes (fewer when it is shorter), through `pread(offset, length, out)`. false when a read
// fails or comes back short.
bool FileEdgesDigest(int64_t size, const std::function<bool(int64_t, int64_t, std::string*)>& pread,
                     uint64_t* digest);

}  // namespace oskel::fanotify
