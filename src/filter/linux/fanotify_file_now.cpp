#include "filter/linux/fanotify_file_now.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "filter/executable_set.h"
#include "filter/linux/fanotify_fd.h"
#include "tools/file_reads.h"
#include "tools/mount_walk_linux.h"

namespace oskel::fanotify {

namespace {

// The file at `path` by a descriptor that only refers to it (O_PATH: opening it acts on nothing),
// walked from the mount it lies on (tools/mount_walk_linux.h); a final link is not followed.
TUniqueFd Refer(const std::string& path) {
  return TUniqueFd(OpenOnItsMount(path, O_PATH).release());
}

// Opens for reading the regular file `object` refers to, `st` its fstat. Opening a FIFO or a
// device node can act on it (a writer let through, a tape rewound): only a regular file is.
TUniqueFd OpenRegular(int object, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return TUniqueFd();
  if (IsGuardedFile({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) {
    return TUniqueFd();  // the store's own file: a close here would drop its locks
  }
  return TUniqueFd(ReopenForReading(object).release());
}

// The head of the file open at `fd` into `out`.
bool ReadHead(int fd, RFileHead* out) {
  char buf[kExecutableHeadBytes];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  out->head.assign(buf, static_cast<size_t>(n));
  return true;
}

// ReadFileHead through a descriptor that refers to the file.
bool HeadOf(int object, RFileHead* out, bool with_head, int64_t same_size, int64_t same_mtime_ns) {
  struct stat st;
  if (::fstat(object, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->mode = st.st_mode;
  out->size = st.st_size;
  out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->head.clear();
  if (!with_head || ExecutableByMode(st.st_mode) || st.st_size < 2) return true;
  if (out->size == same_size && out->mtime_ns == same_mtime_ns) return true;
  TUniqueFd fd = OpenRegular(object, st);
  return fd.valid() && ReadHead(fd.get(), out);
}

}  // namespace

bool ReadFileHead(const std::string& path, RFileHead* out, bool with_head, int64_t same_size,
                  int64_t same_mtime_ns) {
  TUniqueFd object = Refer(path);
  return object.valid() && HeadOf(object.get(), out, with_head, same_size, same_mtime_ns);
}

bool ReadFileHeadOf(int object, RFileHead* out) { return HeadOf(object, out, true, -1, 0); }

bool ReadFileNow(const std::string& path, int64_t prefix, RFileNow* now) {
  TUniqueFd object = Refer(path);
  struct stat before;
  if (!object.valid() || ::fstat(object.get(), &before) != 0) return false;
  TUniqueFd fd = OpenRegular(object.get(), before);
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  now->size = st.st_size;
  now->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  now->digest = 0;
  if (prefix < 0) prefix = st.st_size;
  if (prefix > st.st_size) return true;
  return FileEdgesDigest(
      prefix,
      [&](int64_t from, int64_t length, std::string* out) {
        out->resize(static_cast<size_t>(length));
        size_t done = 0;
        while (done < out->size()) {
          ssize_t n = ::pread(fd.get(), out->data() + done, out->size() - done,
                              static_cast<off_t>(from + static_cast<int64_t>(done)));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          done += static_cast<size_t>(n);
        }
        return true;
      },
      &now->digest);
}

int64_t RealTimeNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace oskel::fanotify
