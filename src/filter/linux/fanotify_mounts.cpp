/*
 * Keeps the mounts worth marking (read-write, mounted at their file system's own root, of a listed
 * disk type or tmpfs, outside unreported paths), one per device.
 */
#include "filter/linux/fanotify_mounts.h"

#include <set>

#include "filter/cbmonitor_source.h"

namespace oskel::fanotify {

namespace {

bool IsDiskType(std::string_view type) {
  static const std::set<std::string_view> kTypes = {
      "ext2",  "ext3",    "ext4",  "xfs",      "btrfs", "vfat",     "msdos",
      "exfat", "ntfs",    "ntfs3", "f2fs",     "jfs",   "reiserfs", "nilfs2",
      "hfs",   "hfsplus", "zfs",   "bcachefs", "tmpfs"};
  return kTypes.count(type) > 0;
}

}  // namespace

std::vector<RMountEntry> WatchedFileSystems(const std::vector<RMountEntry>& mounts) {
  std::vector<RMountEntry> out;
  std::set<std::string> seen;
  for (const RMountEntry& m : mounts) {
    if (m.read_only || m.root != "/" || !IsDiskType(m.fs_type) || KitNeverReportsPath(m.mount_point)) {
      continue;
    }
    // The first qualifying mount of a device is kept; later mounts of the same device are skipped,
    // so output stays in input order.
    if (seen.insert(m.device).second) out.push_back(m);
  }
  return out;
}

}  // namespace oskel::fanotify
