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
  // Its file system's magic number (statfs' f_type) as the kernel knew it; 0 when not known.
  uint64_t fs_magic = 0;
  bool operator==(const RExecutedFile&) const = default;
};

// Whether the file lies on a file system that a user-space program serves (FUSE: any local user
// may mount one where the system allows it). Every look at such a file (a stat, an open, a
// read) waits for that program's answer, which it can hold for as long as it likes: the sensor
// never looks at it, so that no one can stop the sensor's threads by running a program from
// there.
inline constexpr uint64_t kFuseSuperMagic = 0x65735546;
inline bool OnUserSpaceFileSystem(const RExecutedFile& file) {
  return file.fs_magic == kFuseSuperMagic;
}

}  // namespace oskel
