/*
 * Decides whether a path, or a descriptor opened some other way, may be read for its content;
 * nothing is read here. The result is a FileDigests whose Hashed state only means "go ahead", and
 * refusals carry a message naming the path. OpenContentFile first takes a reference to the path
 * and checks its type, the guarded store files and the file system. It then reopens the reference
 * for reading and runs CheckContentFile on the new descriptor, so the checks also hold for the
 * file that was actually opened. KernelFileSystemName serves both functions to refuse views of
 * kernel state.
 */
#include "tools/content_file_linux.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tools/file_reads.h"
#include "tools/mount_walk_linux.h"

namespace oskel {

namespace {

// Not in every <linux/magic.h>.
constexpr long kConfigFsMagic = 0x62656570;
constexpr long kFuseCtlMagic = 0x65735543;

constexpr auto Failed = &FileDigests::Failed;

// ENOENT and ENOTDIR mean nothing is at the path, so they give Missing; any other errno gives
// Unreadable. For example, EACCES on open gives Unreadable with "cannot open <path>: <text>".
FileDigests FromErrno(const std::string& what, const std::string& path, int err) {
  bool missing = err == ENOENT || err == ENOTDIR;
  return Failed(missing ? FileDigests::TState::Missing : FileDigests::TState::Unreadable,
                what + " " + path + ": " + procfs::ErrorText(err));
}

FileDigests OnKernelFileSystem(const std::string& path, long magic) {
  return Failed(FileDigests::TState::Unreadable, path + " is on " + KernelFileSystemName(magic) +
                                                     ", not a file system that stores files");
}

}  // namespace

const char* KernelFileSystemName(long magic) {
  // Only the low 32 bits are compared, so a magic with its top bit set matches whether or not it
  // came sign-extended in the wider long.
  switch (static_cast<unsigned long>(magic) & 0xffffffffUL) {
    case PROC_SUPER_MAGIC:
      return "procfs";
    case SYSFS_MAGIC:
      return "sysfs";
    case DEBUGFS_MAGIC:
      return "debugfs";
    case TRACEFS_MAGIC:
      return "tracefs";
    case SECURITYFS_MAGIC:
      return "securityfs";
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return "cgroupfs";
    case DEVPTS_SUPER_MAGIC:
      return "devpts";
    case BPF_FS_MAGIC:
      return "bpffs";
    case EFIVARFS_MAGIC:
      return "efivarfs";
    case PSTOREFS_MAGIC:
      return "pstore";
    case SELINUX_MAGIC:
      return "selinuxfs";
    case SMACK_MAGIC:
      return "smackfs";
    case BINFMTFS_MAGIC:
      return "binfmt_misc";
    case NSFS_MAGIC:
      return "nsfs";
    case PIPEFS_MAGIC:
      return "pipefs";
    case SOCKFS_MAGIC:
      return "sockfs";
    case ANON_INODE_FS_MAGIC:
      return "anon_inodefs";
    case kConfigFsMagic:
      return "configfs";
    case kFuseCtlMagic:
      return "fusectl";
    // Callers use a non-null name as the test for "on a kernel file system".
    default:
      return nullptr;
  }
}

FileDigests OpenContentFile(const std::string& path, procfs::TFd* fd, struct stat* st) {
  // What the path names, walked from the mount it lies on, a link at the end followed by hand
  // (tools/mount_walk_linux.h).
  procfs::TFd object = ReferTo(path, st);
  // When ReferTo fails with EREMOTE, the result is Unreadable with FuseRefusal's text, not the
  // generic errno message.
  if (!object.valid() && errno == EREMOTE) {
    return Failed(FileDigests::TState::Unreadable, FuseRefusal(path));
  }
  if (!object.valid()) {
    // ELOOP only changes the wording of the message; the state still comes from FromErrno, so a
    // link loop is Unreadable.
    return FromErrno(errno == ELOOP ? "cannot resolve" : "cannot find", path, errno);
  }
  // A directory counts as Missing rather than Unreadable, the same as in CheckContentFile.
  if (S_ISDIR(st->st_mode)) return Failed(FileDigests::TState::Missing, path + " is a directory");
  if (!S_ISREG(st->st_mode)) {
    return Failed(FileDigests::TState::Unreadable, path + " is not a regular file");
  }
  // This check comes before any open because opening and closing a store file would drop the
  // store's record locks.
  if (IsGuardedFile({static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)})) {
    return Failed(FileDigests::TState::Unreadable, path + " is a file of the sensor's own store");
  }
  // Refused before it is opened where the file system tells already; checked again below.
  struct statfs fs {};
  // A failed fstatfs is not fatal here; CheckContentFile repeats the query on the opened
  // descriptor, and a failure there is reported.
  if (::fstatfs(object.get(), &fs) == 0 && KernelFileSystemName(fs.f_type)) {
    return OnKernelFileSystem(path, fs.f_type);
  }
  *fd = ReopenForReading(object.get());
  if (!fd->valid()) return FromErrno("cannot open", path, errno);
  return CheckContentFile(path, fd->get(), st);  // the file may have been swapped meanwhile
}

FileDigests CheckContentFile(const std::string& path, int fd, struct stat* st) {
  // `st` is overwritten with the opened descriptor's own stat, so callers of OpenContentFile see
  // the file that was actually opened.
  if (::fstat(fd, st) != 0) return FromErrno("cannot stat", path, errno);
  if (S_ISDIR(st->st_mode)) return Failed(FileDigests::TState::Missing, path + " is a directory");
  if (!S_ISREG(st->st_mode)) {
    return Failed(FileDigests::TState::Unreadable, path + " is not a regular file");
  }
  if (IsGuardedFile({static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)})) {
    return Failed(FileDigests::TState::Unreadable, path + " is a file of the sensor's own store");
  }
  // Asked of the mount table first: a FUSE file system would be asked itself, and could hold it.
  if (OnFuseMount(fd)) return Failed(FileDigests::TState::Unreadable, FuseRefusal(path));
  struct statfs fs {};
  // Unlike the early check in OpenContentFile, a failure to stat the file system is a refusal
  // here.
  if (::fstatfs(fd, &fs) != 0) return FromErrno("cannot stat the file system of", path, errno);
  if (KernelFileSystemName(fs.f_type)) return OnKernelFileSystem(path, fs.f_type);
  // Hashed with no digests set is the go-ahead signal.
  FileDigests ok;
  ok.state = FileDigests::TState::Hashed;
  return ok;
}

}  // namespace oskel
