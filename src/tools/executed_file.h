// The file an exec ran, as the kernel identified it at the exec: enough to tell, later, whether a
// path or a descriptor still reaches that same version of the file. The inode number alone would
// take a file rewritten in place for the one that ran; its size and modification time tell them
// apart. The device is left out: stat reports another device than the kernel's superblock for
// btrfs subvolumes and overlay mounts.
#pragma once

#include <cstdint>

namespace oskel {

struct RExecutedFile {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  bool operator==(const RExecutedFile&) const = default;
};

}  // namespace oskel
