/*
 * POSIX forms of the file operations declared in tools/fs.h. Each open passes O_NOFOLLOW |
 * O_NONBLOCK, so a link or FIFO at the name fails the open instead of being followed or waited on.
 * The type and owner are then checked with fstat on the descriptor, before anything is truncated
 * or written. TFd closes a descriptor on every way out, and CloseChecked reports a failed close.
 * ReplaceOwnFile chains unlink, an O_EXCL create, fdatasync and rename, and TStoreLock keeps a
 * flock on its descriptor for as long as the object lives.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/fs.h"

namespace oskel {

namespace {

// The message reads what, path, then the strerror text, so callers must pass an errno taken before
// any other call can change it.
Status PosixError(const std::string& what, const std::string& path, int err) {
  return Status::Error(what + " " + path + ": " + std::strerror(err));
}

// A file owned by root is accepted as well as one owned by the effective uid.
bool OwnedByUs(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Why the file described by `st` is not one of ours; "" when it is.
std::string NotOurs(const struct stat& st) {
  // On a descriptor opened with O_NOFOLLOW the link case cannot arise; it matters for
  // CheckOwnFile's lstat.
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (!OwnedByUs(st.st_uid)) return "belongs to user " + std::to_string(st.st_uid);
  return "";
}

Status WriteAll(int fd, const std::string& path, std::string_view bytes) {
  size_t done = 0;
  // Short writes are resumed from `done`, and EINTR retries the same chunk.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("cannot write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

// Closes on every path out of a function.
struct TFd {
  // -1 means nothing to close; callers set it to -1 to take the descriptor away from the
  // destructor.
  int fd;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The error of an open with O_NOFOLLOW | O_NONBLOCK: a link or a FIFO is told as such.
Status OpenError(const std::string& path, int err) {
  // ELOOP is what O_NOFOLLOW gives for a final link; ENXIO is what a non-blocking write-only open
  // of a FIFO with no reader gives.
  if (err == ELOOP) return Status::Error("refusing " + path + ": it is a symbolic link");
  if (err == ENXIO) return Status::Error("refusing " + path + ": it is not a regular file");
  return PosixError("cannot open", path, err);
}

// Closes `file`; the close's error when `so_far` is fine, else `so_far`.
Status CloseChecked(TFd* file, const std::string& path, Status so_far) {
  // fd is cleared before close so the destructor never closes it a second time, even when close
  // fails.
  const int fd = file->fd;
  file->fd = -1;
  // An earlier error wins; the close error is reported only when everything before it succeeded.
  if (::close(fd) != 0 && so_far.ok()) return PosixError("cannot close", path, errno);
  return so_far;
}

}  // namespace

Status AppendToFile(const std::string& path, std::string_view bytes, bool truncate) {
  TFd file{::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                      (truncate ? 0 : O_APPEND),
                  0600)};
  if (file.fd < 0) return OpenError(path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return PosixError("cannot examine", path, errno);
  // Checked before ftruncate: a device or other non-regular file opened here is left untouched.
  if (!S_ISREG(st.st_mode)) return Status::Error("refusing " + path + ": it is not a regular file");
  // Truncation is done here rather than with O_TRUNC so that the type check comes first.
  if (truncate && ::ftruncate(file.fd, 0) != 0) return PosixError("cannot truncate", path, errno);
  Status written = WriteAll(file.fd, path, bytes);
  return CloseChecked(&file, path, written);
}

Status ReplaceOwnFile(const std::string& path, std::string_view bytes) {
  // For example, "status" is written as "status.new".
  const std::string next = path + ".new";
  // unlink removes a link or FIFO itself, never what it names; O_EXCL then makes a new file and
  // never follows a link put there in between.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) {
    return PosixError("cannot remove", next, errno);
  }
  TFd file{::open(next.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                  0600)};
  // EEXIST here means something took the name between the unlink and the open; it is reported,
  // never followed.
  if (file.fd < 0) return OpenError(next, errno);
  Status st = WriteAll(file.fd, next, bytes);
  // Synced before the rename so that the new name never points at data still only in memory.
  if (st.ok() && ::fdatasync(file.fd) != 0) st = PosixError("cannot sync", next, errno);
  st = CloseChecked(&file, next, st);
  // rename replaces whatever `path` is (a link included) by the new file.
  if (st.ok() && ::rename(next.c_str(), path.c_str()) != 0) {
    st = PosixError("cannot rename", next, errno);
  }
  // On any failure the half-written .new file is removed and `path` keeps its old content.
  if (!st.ok()) (void)::unlink(next.c_str());
  return st;
}

namespace {

// ReadOwnFile; with `owner_only`, also refused when the group or other users have any permission.
Status ReadCheckedFile(const std::string& path, std::string* content, std::uint64_t max_bytes,
                       bool owner_only) {
  // No O_CREAT: a missing file fails with ENOENT. A FIFO opens at once read-only and is then
  // refused by NotOurs.
  TFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return OpenError(path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return PosixError("cannot examine", path, errno);
  std::string why = NotOurs(st);
  // 077 masks the group and other bits: mode 0600 passes, while 0640 is refused with "0640" in the
  // message.
  if (why.empty() && owner_only && (st.st_mode & 077) != 0) {
    char mode[8];
    // 07777 keeps the setuid, setgid and sticky bits, so the printed mode is four octal digits.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("may be read or written by other users (mode ") + mode +
          "; make it owner-only: chmod 600)";
  }
  if (!why.empty()) return Status::Error("refusing " + path + ": it " + why);
  // fstat's size is checked first; the loop below checks again because the file may grow after
  // fstat.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return Status::Error("refusing " + path + ": it is larger than " + std::to_string(max_bytes) +
                         " bytes");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError("cannot read", path, errno);
    if (n == 0) break;
    // With a limit of 100 and a file that grows to 120 bytes, the chunk that would pass 100
    // refuses the read, and `content` is left untouched.
    if (text.size() + static_cast<size_t>(n) > max_bytes) {
      return Status::Error("refusing " + path + ": it is larger than " +
                           std::to_string(max_bytes) + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  *content = std::move(text);
  return Status::Ok();
}

}  // namespace

Status ReadOwnFile(const std::string& path, std::string* content, std::uint64_t max_bytes) {
  return ReadCheckedFile(path, content, max_bytes, false);
}

Status ReadPrivateFile(const std::string& path, std::string* content, std::uint64_t max_bytes) {
  return ReadCheckedFile(path, content, max_bytes, true);
}

// O_APPEND even when truncating: after ftruncate to zero, appends start at offset 0.
Status AppendToOwnFile(const std::string& path, std::string_view bytes, bool truncate) {
  // O_NONBLOCK: a FIFO put in the file's place fails the open instead of holding it.
  TFd file{::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                  0600)};
  if (file.fd < 0) return OpenError(path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return PosixError("cannot examine", path, errno);
  std::string why = NotOurs(st);
  // Only checked once ownership has passed, so the first reason found is the one reported.
  if (why.empty() && st.st_nlink > 1) why = "has other names (hard links)";
  if (!why.empty()) return Status::Error("refusing " + path + ": it " + why);
  if (truncate && ::ftruncate(file.fd, 0) != 0) return PosixError("cannot truncate", path, errno);
  Status written = WriteAll(file.fd, path, bytes);
  return CloseChecked(&file, path, written);
}

// lstat reports a link as a link instead of judging its target; ENOENT counts as fine.
Status CheckOwnFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Status::Ok() : PosixError("cannot examine", path, errno);
  }
  const std::string why = NotOurs(st);
  return why.empty() ? Status::Ok() : Status::Error("refusing " + path + ": it " + why);
}

Status TStoreLock::Acquire(const std::string& path, std::unique_ptr<TStoreLock>* lock) {
  // Emptied first, so `*lock` is empty on every error return.
  lock->reset();
  // O_RDWR because the holder's pid is written into the file after the lock is taken.
  TFd file{::open(path.c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600)};
  if (file.fd < 0) return OpenError(path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return PosixError("cannot examine", path, errno);
  const std::string why = NotOurs(st);
  if (!why.empty()) return Status::Error("refusing " + path + ": it " + why);
  // flock, not fcntl: an fcntl lock would go with any close of the file in this process.
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK alone means another holder; any other failure is reported as an error.
    if (errno != EWOULDBLOCK) return PosixError("cannot lock", path, errno);
    char text[32] = {};
    // pread reads up to 31 bytes from offset 0 without moving the file position; the buffer was
    // zeroed.
    const ssize_t n = ::pread(file.fd, text, sizeof text - 1, 0);
    std::string pid = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    // "1234\n" trims to "1234"; an empty file or text that is not all digits shows as "?".
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) pid = "?";
    return Status::Error("the store is in use by process " + pid + " (" + path + " is locked)");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncated before writing: "99\n" written over "12345\n" without it would leave "99\n45\n".
  if (::ftruncate(file.fd, 0) != 0 ||
      ::pwrite(file.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return PosixError("cannot write", path, errno);
  }
  // Ownership passes to the lock; clearing fd stops TFd from closing it, which would drop the
  // flock.
  lock->reset(new TStoreLock(file.fd));
  file.fd = -1;
  return Status::Ok();
}

// Closing the descriptor releases the flock; the file and the pid it holds remain.
TStoreLock::~TStoreLock() { ::close(static_cast<int>(handle_)); }

bool FileIdOf(const std::string& path, RFileId* id) {
  struct stat st {};
  // stat follows links, so the id is that of the file a link names.
  if (::stat(path.c_str(), &st) != 0) return false;
  *id = RFileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

Status EnsureOwnerOnlyFile(const std::string& path) {
  // O_EXCL fails with EEXIST on anything already at the name, a link included, and that counts as
  // success.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Ok();
    return PosixError("cannot create", path, errno);
  }
  ::close(fd);
  return Status::Ok();
}

Status EnsureParentDirectory(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // "store.db" has no parent part, so the current folder is used.
  if (parent.empty()) parent = ".";
  // Created one level at a time with an explicit mode: create_directories would take 0777 less
  // the umask, and under umask 000 that is a folder everyone can write.
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  // Walks upward until stat succeeds: for /a/b/c/db with only /a present, `missing` is /a/b/c,
  // then /a/b.
  for (std::filesystem::path p = parent; !p.empty() && ::stat(p.c_str(), &st) != 0;
       p = p.parent_path()) {
    if (errno != ENOENT) return PosixError("cannot examine folder", p.string(), errno);
    missing.push_back(p);
    // Stops at the root so the walk ends even when the root itself cannot be examined.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Created from the top down. EEXIST is tolerated because another process may make a level
    // meanwhile; the checks below judge what is there.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return PosixError("cannot create folder", it->string(), errno);
    }
  }
  if (::stat(parent.c_str(), &st) != 0)
    return PosixError("cannot examine folder", parent.string(), errno);
  if (!S_ISDIR(st.st_mode)) return Status::Error(parent.string() + " is not a folder");
  // Group write counts against the folder only when its group is neither group 0 nor the effective
  // group.
  const bool group_foreign = st.st_gid != 0 && st.st_gid != ::getegid();
  // Mode 0775 with our group and our ownership passes; 0757, or any folder owned by another
  // account, is refused.
  const bool others_write = (st.st_mode & S_IWOTH) != 0 ||
                            ((st.st_mode & S_IWGRP) != 0 && group_foreign) || !OwnedByUs(st.st_uid);
  if (!others_write) return Status::Ok();
  // Sticky or not: in a sticky folder others cannot remove our files, but they can still plant
  // a name (a link, a FIFO) where the sensor makes its next file.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Status::Error("refusing folder " + parent.string() + ": other users can write it (mode " +
                       mode + ", owner " + std::to_string(st.st_uid) + ")");
}

Status ProtectParentDirectory(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  // chmod follows a link and checks no owner; only the mode is changed.
  if (::chmod(parent.c_str(), 0700) != 0) {
    return PosixError("cannot set the mode of folder", parent.string(), errno);
  }
  return Status::Ok();
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  // 0 for a missing file, an empty one or any stat failure alike.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

Status ReadWholeFile(const std::string& path, std::string* content) {
  // Unlike ReadOwnFile, this follows links and has no size limit.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Status::Error("cannot read " + path);
  *content = text.str();
  return Status::Ok();
}

Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return PosixError("cannot open", path, errno);
  const int rc = ::fdatasync(fd);
  // errno is saved before close, which may change it.
  const int err = errno;
  ::close(fd);
  return rc == 0 ? Status::Ok() : PosixError("cannot sync", path, err);
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return PosixError("cannot remove", path, errno);
  return Status::Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  // A missing `from` is treated as nothing to do.
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return PosixError("cannot rename", from, errno);
  }
  return Status::Ok();
}

std::string_view LineBreak() { return "\n"; }

// Linux keeps UTF-8 as it is, which is why LogTextIsUtf8 answers true.
std::string LogText(std::string_view utf8) { return std::string(utf8); }

bool LogTextIsUtf8() { return true; }

}  // namespace oskel
