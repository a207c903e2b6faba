// Which file systems the fanotify source watches, from /proc/self/mountinfo.
//
// Watched: every file system of a local disk type (ext2/3/4, xfs, btrfs, vfat, exfat, ntfs, f2fs,
// jfs, reiserfs, nilfs2, hfsplus, zfs, bcachefs) and tmpfs (/tmp, /run, /dev/shm: programs drop
// files there too), mounted read-write, with its mount point outside what the kit never reports
// (/proc, /sys, /dev but /dev/shm). Each file system is watched once (filesystem marks cover
// every mount of it), through its mount with the file system's own root ("/" in the root column),
// so that the paths the kernel gives back are whole. The source reads the table again whenever it
// changes, so a file system mounted or unmounted later is taken in or let go.
//
// Not watched, and why:
// - proc, sysfs, cgroup, devtmpfs, debugfs, tracefs, securityfs, bpf, mqueue ...: kernel views,
//   not files anyone stores; the kit never reports /proc, /sys or /dev (but /dev/shm) anyway.
// - overlay (container root file systems): what a container writes lands in the overlay's upper
//   folder on a watched disk file system; the container's own view of the path is not ours to give.
// - nfs, cifs, fuse and other remote or user-space file systems: not local disks, and the kernel
//   sees only this machine's side of them.
// - squashfs, iso9660 and every read-only mount: nothing can be created, written or deleted there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/mountinfo_linux.h"

namespace oskel::fanotify {

using oskel::ParseMountInfo;
using oskel::RMountEntry;

// The file systems to watch, one entry each, in mountinfo order.
std::vector<RMountEntry> WatchedFileSystems(const std::vector<RMountEntry>& mounts);

}  // namespace oskel::fanotify
