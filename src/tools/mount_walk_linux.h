// Opening a path without entering a mount that a user put in its way.
//
// Any local user may mount a file system over a folder they own (FUSE, through fusermount3 or a
// user namespace), and every look into a FUSE file system waits for the program that serves it,
// which can hold it for good: a path walked the plain way, through such a mount, could hold the
// sensor's thread. So the walk starts at the mount the path lies on, by the mount table, and may
// not cross into another (openat2 with RESOLVE_NO_XDEV): a file system mounted over a folder on
// the way since the table was read ends the walk with EXDEV before anything in it is asked, and
// the table is read again. A path on or under a FUSE mount is refused without a look.
//
// Where it cannot help: a FUSE file system mounted, after the table was read, over a folder on
// the way to a mount point (rare: mount points are the administrator's folders), and kernels
// without openat2 (before 5.6), where the path is opened the plain way.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tools/procfs_linux.h"

namespace oskel {

// Opens absolute `path` with `flags` (O_PATH, or O_RDONLY | ...; O_NOFOLLOW and O_CLOEXEC are
// added, so a link as the last component is opened as the link with O_PATH and refused
// otherwise). Safe from any thread. An invalid descriptor with errno set when it fails: the
// open's own errno (ENOENT...), EREMOTE when the path lies on or under a FUSE file system, EXDEV
// when the mounts on the way keep changing, ENOENT for "". A relative path is opened the plain way,
// from the working folder.
procfs::TFd OpenOnItsMount(const std::string& path, int flags);

// OpenOnItsMount(O_PATH) of what `path` names, a symbolic link at the end followed (each target
// walked the same way, at most 40 links), as stat(2) follows it; its fstat in `st` when given.
// Same errors, and ELOOP.
procfs::TFd ReferTo(const std::string& path, struct stat* st = nullptr);

// Opens for reading (O_RDONLY | O_NONBLOCK | O_NOCTTY, without touching the access time where
// allowed) the file that `object`, a descriptor of any kind (O_PATH), refers to, through
// /proc/self/fd: nothing is walked or followed again. Check its type on `object` first: opening a
// FIFO or a device can act on it.
procfs::TFd ReopenForReading(int object);

// stat(2) of `path` through ReferTo: 0, or -1 with errno set (EREMOTE: on FUSE, not asked).
int StatOnItsMount(const std::string& path, struct stat* st);

// Whether the open descriptor `fd` is on a FUSE file system, by its mount's entry in the mount
// table (asked without a look at the file, which could be held). False when the mount is not in
// this process's table (another mount namespace).
bool OnFuseMount(int fd);

// The reason EREMOTE stands for, naming `path`.
std::string FuseRefusal(const std::string& path);

}  // namespace oskel
