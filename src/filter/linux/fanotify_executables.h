// What the fanotify source remembers of the executable set (filter/executable_set.h), per file
// (file system, folder handle and name, as the sequence tracker keys it):
// - the verdict last read and the file's mode bits that count (execute, set-user-id,
//   set-group-id), so a mode change that brings a file in is told from one that does not;
// - Creates not reported because the file did not qualify yet (created empty, written later):
//   the first write, close or mode change that makes the file qualify reports the Create first,
//   with its creator's process;
// - the write sequences whose file was read at their first write, so a file is read once per
//   sequence and once more at its close, not at every write.
// Everything is bounded: a full table forgets its oldest half-minute or, failing that, all.
// Single-threaded: the source's dispatcher owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace oskel::fanotify {

class TExecutableFiles {
 public:
  struct RVerdict {
    bool in_set = false;
    uint32_t mode_bits = 0;  // st_mode & 07111 when read
    // The file when it was read (0: not read): a file with the same size and modification time
    // is not opened again.
    int64_t size = -1;
    int64_t mtime_ns = 0;
  };
  // A Create not reported yet is reported when its file qualifies this long after at most.
  static constexpr int64_t kPendingForNs = 30'000'000'000;

  explicit TExecutableFiles(size_t capacity = 65536) : capacity_(capacity) {}

  const RVerdict* Find(std::string_view file) const;
  void Set(std::string_view file, RVerdict verdict);

  // `pid` created `file` at `seen_ns` and it did not qualify.
  void NotePending(std::string_view file, uint32_t pid, int64_t seen_ns);
  // The creator of `file` if its Create is pending (and not older than kPendingForNs at `now_ns`);
  // the Create is then no longer pending.
  bool TakePending(std::string_view file, int64_t now_ns, uint32_t* pid);

  // `pid` writes `file`: true at the first write of its sequence.
  bool StartWriter(uint32_t pid, std::string_view file);
  void EndWriter(uint32_t pid, std::string_view file);

  // The name was created, deleted or moved: what was known of it is void.
  void Forget(std::string_view file);
  // After lost events nothing known is sure.
  void Clear();

 private:
  struct RPending {
    uint32_t pid = 0;
    int64_t seen_ns = 0;
  };

  size_t capacity_;
  std::unordered_map<std::string, RVerdict> known_;
  std::unordered_map<std::string, RPending> pending_;
  std::unordered_set<std::string> writers_;
};

}  // namespace oskel::fanotify
