// What the fanotify source reads of a file to place a write sequence (fanotify_sequences.h).
#pragma once

#include <cstdint>
#include <string>

#include "filter/linux/fanotify_sequences.h"

namespace oskel::fanotify {

// Reads the regular file at `path` now (without following a final symbolic link and without
// touching its access time): size, modification time and the digest of the edges of its first
// `prefix` bytes (all of it when `prefix` < 0; no digest when it is shorter). false when it is
// not a regular file (nothing else is opened) or cannot be read.
bool ReadFileNow(const std::string& path, int64_t prefix, RFileNow* now);

// What the executable set needs of a file (filter/executable_set.h): its mode and first bytes.
struct RFileHead {
  uint32_t mode = 0;  // st_mode
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::string head;  // up to kExecutableHeadBytes; read only when the mode does not decide
};
// Reads the regular file at `path` now, as ReadFileNow does (nothing but a regular file is
// opened; a file whose mode already puts it in the set, one too short to hold a head, one whose
// size and modification time are `same_size` and `same_mtime_ns` (its head is then left empty:
// the caller knows it), or `with_head` false, is not opened at all). false when it is not a
// regular file or cannot be read.
bool ReadFileHead(const std::string& path, RFileHead* out, bool with_head = true,
                  int64_t same_size = -1, int64_t same_mtime_ns = 0);
// The same through a descriptor of the file (O_PATH is enough), for a file whose name is gone
// (moved away): the file is opened again through it for reading only when it is a regular file.
bool ReadFileHeadOf(int fd, RFileHead* out);

// The time now on the clock that file modification times use, ns since the epoch.
int64_t RealTimeNs();

}  // namespace oskel::fanotify
