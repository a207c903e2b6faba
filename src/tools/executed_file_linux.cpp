// HashExecutedFile on Linux, and the helpers that tell which file a path or a process reaches.
#include "tools/executed_file_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "tools/content_file_linux.h"
#include "tools/hashes.h"
#include "tools/mount_walk_linux.h"
#include "tools/procfs_linux.h"

namespace oskel {

namespace {

// The digests of the open file `fd` (named `path`) when it is the file version `file`; nullopt
// when it is another file.
std::optional<FileDigests> DigestsIfExecuted(const std::string& path, int fd,
                                             const RExecutedFile& file) {
  struct stat st {};
  FileDigests checked = CheckContentFile(path, fd, &st);
  if (!checked.ok()) {
    if (::fstat(fd, &st) != 0 || !IsExecutedFile(st, file)) return std::nullopt;
    return checked;  // the file that ran, which the sensor may not read
  }
  if (!IsExecutedFile(st, file)) return std::nullopt;
  return DescribeOpenContentFile(path, fd, st).digests;
}

}  // namespace

bool IsExecutedFile(const struct stat& st, const RExecutedFile& file) {
  const int64_t mtime_ns = st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
  return static_cast<uint64_t>(st.st_ino) == file.inode &&
         static_cast<uint64_t>(st.st_size) == file.size && mtime_ns == file.mtime_ns;
}

std::string RunningImagePath(uint32_t pid, const RExecutedFile* file) {
  if (pid == 0) return "";
  const std::string link = procfs::PidPath(pid, "exe");
  std::string exe;
  if (procfs::ReadLink(link, &exe) != 0) return "";
  // After the name: an exec between the two looks makes the file differ, never the name alone.
  struct stat st {};
  if (file != nullptr && (::stat(link.c_str(), &st) != 0 || !IsExecutedFile(st, *file))) return "";
  return exe;
}

FileDigests HashExecutedFile(uint32_t pid, const std::string& path, const RExecutedFile& file) {
  if (OnUserSpaceFileSystem(file)) {
    return FileDigests::Failed(FileDigests::TState::Unreadable, FuseRefusal(path));
  }
  // The path first: it works after the process is gone, and mostly from the cache by one look,
  // walked from the mount the path lies on (tools/mount_walk_linux.h).
  if (!path.empty() && path.front() == '/') {
    struct stat st {};
    procfs::TFd object = OpenOnItsMount(path, O_PATH);
    if (object.valid() && ::fstat(object.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        IsExecutedFile(st, file)) {
      if (std::optional<FileContent> known = KnownFileContent(st)) return known->digests;
      procfs::TFd fd;
      if (OpenContentFile(path, &fd, &st).ok()) {
        if (std::optional<FileDigests> d = DigestsIfExecuted(path, fd.get(), file)) return *d;
      }
    }
  }
  // The process's own link opens the very file it runs, deleted, replaced or a memfd.
  if (pid != 0) {
    // First a reference only (O_PATH opens nothing): a file on FUSE is not opened at all.
    const std::string link = procfs::PidPath(pid, "exe");
    procfs::TFd object(::open(link.c_str(), O_PATH | O_CLOEXEC));
    if (object.valid() && OnFuseMount(object.get())) {
      return FileDigests::Failed(FileDigests::TState::Unreadable, FuseRefusal(path));
    }
    procfs::TFd fd = object.valid() ? ReopenForReading(object.get()) : procfs::TFd();
    if (fd.valid()) {
      if (std::optional<FileDigests> d = DigestsIfExecuted(path, fd.get(), file)) return *d;
    }
  }
  return FileDigests::Failed(FileDigests::TState::Missing,
                             "the file process " + std::to_string(pid) + " ran is no longer at " +
                                 path + " and the process runs it no more");
}

}  // namespace oskel
