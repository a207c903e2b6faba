#include <fcntl.h>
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

Status PosixError(const std::string& what, const std::string& path, int err) {
  return Status::Error(what + " " + path + ": " + std::strerror(err));
}

bool OwnedByUs(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Why the file described by `st` is not one of ours; "" when it is.
std::string NotOurs(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (!OwnedByUs(st.st_uid)) return "belongs to user " + std::to_string(st.st_uid);
  return "";
}

Status WriteAll(int fd, const std::string& path, std::string_view bytes) {
  size_t done = 0;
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
  int fd;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status AppendToFile(const std::string& path, std::string_view bytes, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return PosixError("cannot open", path, errno);
  Status st = WriteAll(fd, path, bytes);
  if (::close(fd) != 0 && st.ok()) return PosixError("cannot close", path, errno);
  return st;
}

Status AppendToOwnFile(const std::string& path, std::string_view bytes, bool truncate) {
  // O_NONBLOCK: a FIFO put in the file's place fails the open instead of holding it.
  TFd file{::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                  0600)};
  if (file.fd < 0) {
    if (errno == ELOOP) return Status::Error("refusing " + path + ": it is a symbolic link");
    return PosixError("cannot open", path, errno);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return PosixError("cannot examine", path, errno);
  std::string why = NotOurs(st);
  if (why.empty() && st.st_nlink > 1) why = "has other names (hard links)";
  if (!why.empty()) return Status::Error("refusing " + path + ": it " + why);
  if (truncate && ::ftruncate(file.fd, 0) != 0) return PosixError("cannot truncate", path, errno);
  Status written = WriteAll(file.fd, path, bytes);
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0 && written.ok()) return PosixError("cannot close", path, errno);
  return written;
}

Status CheckOwnFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Status::Ok() : PosixError("cannot examine", path, errno);
  }
  const std::string why = NotOurs(st);
  return why.empty() ? Status::Ok() : Status::Error("refusing " + path + ": it " + why);
}

bool FileIdOf(const std::string& path, RFileId* id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *id = RFileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

Status EnsureOwnerOnlyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Ok();
    return PosixError("cannot create", path, errno);
  }
  ::close(fd);
  return Status::Ok();
}

Status EnsureParentDirectory(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  // Created one level at a time with an explicit mode: create_directories would take 0777 less
  // the umask, and under umask 000 that is a folder everyone can write.
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  for (std::filesystem::path p = parent; !p.empty() && ::stat(p.c_str(), &st) != 0;
       p = p.parent_path()) {
    if (errno != ENOENT) return PosixError("cannot examine folder", p.string(), errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return PosixError("cannot create folder", it->string(), errno);
    }
  }
  if (::stat(parent.c_str(), &st) != 0)
    return PosixError("cannot examine folder", parent.string(), errno);
  if (!S_ISDIR(st.st_mode)) return Status::Error(parent.string() + " is not a folder");
  const bool group_foreign = st.st_gid != 0 && st.st_gid != ::getegid();
  const bool others_write = (st.st_mode & S_IWOTH) != 0 ||
                            ((st.st_mode & S_IWGRP) != 0 && group_foreign) || !OwnedByUs(st.st_uid);
  if (!others_write) return Status::Ok();
  if ((st.st_mode & S_ISVTX) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::Error("refusing folder " + parent.string() +
                         ": other users can write it (mode " + mode + ", owner " +
                         std::to_string(st.st_uid) + ")");
  }
  return CheckOwnFile(path);
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

Status ReadWholeFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Status::Error("cannot read " + path);
  *content = text.str();
  return Status::Ok();
}

Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("cannot open", path, errno);
  const int rc = ::fdatasync(fd);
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
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return PosixError("cannot rename", from, errno);
  }
  return Status::Ok();
}

std::string_view LineBreak() { return "\n"; }

std::string LogText(std::string_view utf8) { return std::string(utf8); }

}  // namespace oskel
