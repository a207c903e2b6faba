#include "filter/linux/fanotify_file_now.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "filter/linux/fanotify_fd.h"
#include "tools/file_reads.h"

namespace oskel::fanotify {

bool ReadFileNow(const std::string& path, int64_t prefix, RFileNow* now) {
  // Opening a FIFO or a device node can act on it (a writer let through, a tape rewound): only
  // what is a regular file before the open is opened.
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  if (IsGuardedFile({static_cast<uint64_t>(before.st_dev), static_cast<uint64_t>(before.st_ino)})) {
    return false;  // the store's own file: a close here would drop its locks
  }
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  TUniqueFd fd(::open(path.c_str(), flags | O_NOATIME));
  if (!fd.valid() && errno == EPERM) fd = TUniqueFd(::open(path.c_str(), flags));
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
