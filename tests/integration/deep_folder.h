// A folder whose path is longer than the kernel names in one piece (PATH_MAX, 4,096 bytes): made
// and reached through descriptors, one level at a time, as no single path can.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace oskel::test {

// Makes folders of 250-byte names under `base` until the path passes `min_length` bytes; the
// path in `path`, an open descriptor of the deepest folder returned (-1 on failure).
inline int MakeDeepFolder(const std::string& base, size_t min_length, std::string* path) {
  const std::string name(250, 'd');
  *path = base;
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd >= 0 && path->size() <= min_length) {
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    *path += "/" + name;
  }
  return fd;
}

// Copies the file `from` into the folder `folder_fd` as `name`, executable; false on failure.
inline bool CopyInto(const std::string& from, int folder_fd, const char* name) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::openat(folder_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  ssize_t n = 0;
  while (ok && (n = ::read(in, buf, sizeof buf)) > 0) ok = ::write(out, buf, n) == n;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok && n == 0;
}

// Removes what MakeDeepFolder made under `base` (any files left in its folders too).
inline void RemoveDeepFolder(const std::string& base) {
  const std::string name(250, 'd');
  int fds[64];
  int depth = 0;
  fds[0] = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fds[depth] >= 0 && depth + 1 < 64) {
    const int next = ::openat(fds[depth], name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    fds[++depth] = next;
  }
  for (; depth >= 0; --depth) {
    if (fds[depth] < 0) continue;
    if (depth > 0) {
      // Empties the folder, then removes it from its parent.
      if (DIR* d = ::fdopendir(::dup(fds[depth]))) {
        while (const dirent* e = ::readdir(d)) {
          const std::string entry = e->d_name;
          if (entry != "." && entry != "..") ::unlinkat(fds[depth], entry.c_str(), 0);
        }
        ::closedir(d);
      }
      ::unlinkat(fds[depth - 1], name.c_str(), AT_REMOVEDIR);
    }
    ::close(fds[depth]);
  }
}

}  // namespace oskel::test
