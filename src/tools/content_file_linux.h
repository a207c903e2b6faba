// Opening a file to read its content (hashes, MIME type) on Linux, so that no path makes the sensor
// block, read without end or touch a device: what it names must be a regular file on a file system
// that stores files.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "tools/hashes.h"
#include "tools/procfs_linux.h"

namespace oskel {

// The name of a kernel file system whose "files" are views of kernel state rather than stored
// bytes (procfs, sysfs, debugfs, cgroupfs...), for the statfs magic `magic`; nullptr for the rest.
const char* KernelFileSystemName(long magic);

// Opens `path` for reading: read-only, non-blocking, without access-time update where allowed,
// after a stat shows a regular file (a FIFO, a device or a socket is never opened). A symbolic link
// as the last component is resolved first and its target opened without following further links.
// The opened descriptor is checked again (regular file, not on a kernel file system), so a file
// swapped meanwhile is refused too. Returns Hashed (nothing else set) with `fd` and `st` filled;
// otherwise Missing (nothing there, a directory) or Unreadable, with the reason in `error`.
FileDigests OpenContentFile(const std::string& path, procfs::TFd* fd, struct stat* st);

// The checks of OpenContentFile on a descriptor opened otherwise (/proc/PID/exe): a regular file,
// not on a kernel file system, not one of the sensor's own store. Fills `st`; Hashed when it may be
// read, else Unreadable (or Missing for a directory) with the reason, naming `path`.
FileDigests CheckContentFile(const std::string& path, int fd, struct stat* st);

// The second half of DescribeFileContent: the digests and MIME type of the file open as `fd`,
// whose fstat is `st`, from the file version cache when that version was described already.
FileContent DescribeOpenContentFile(const std::string& path, int fd, const struct stat& st);
// What the file version cache holds about the version `st` describes, without reading it.
std::optional<FileContent> KnownFileContent(const struct stat& st);

}  // namespace oskel
