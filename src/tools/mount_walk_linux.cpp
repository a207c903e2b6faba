#include "tools/mount_walk_linux.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "tools/mountinfo_linux.h"

namespace oskel {

namespace {

bool IsFuseType(const std::string& type) {
  return type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0;
}

// Whether mount point `mount_point` holds `path` (a whole-component prefix).
bool Holds(const std::string& mount_point, const std::string& path) {
  if (mount_point == "/") return true;
  return path.compare(0, mount_point.size(), mount_point) == 0 &&
         (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

// The mount a path lies on, as the table has it.
struct RMountOfPath {
  std::string mount_point;
  uint64_t id = 0;
  bool fuse = false;  // it or a mount above it on the path is FUSE
};

// This process's mount table, read again when a walk finds it out of date.
class TMountTable {
 public:
  RMountOfPath Find(const std::string& path, bool reread) {
    std::lock_guard<std::mutex> g(mu_);
    if (reread || mounts_.empty()) Read();
    RMountOfPath found;
    size_t best = 0;
    bool any = false;
    for (const RMountEntry& m : mounts_) {
      if (!Holds(m.mount_point, path)) continue;
      found.fuse = found.fuse || IsFuseType(m.fs_type);
      // The deepest; of mounts stacked on one point, the last (the one on top).
      if (!any || m.mount_point.size() >= best) {
        any = true;
        best = m.mount_point.size();
        found.mount_point = m.mount_point;
        found.id = std::strtoull(m.id.c_str(), nullptr, 10);
      }
    }
    if (!any) found.mount_point.clear();
    return found;
  }

  // Whether mount `id` is a FUSE mount (read again once when it is not in the table).
  bool IsFuse(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1 || mounts_.empty()) Read();
      for (const RMountEntry& m : mounts_) {
        if (std::strtoull(m.id.c_str(), nullptr, 10) == id) return IsFuseType(m.fs_type);
      }
    }
    return false;
  }

 private:
  void Read() {
    std::string text;
    if (procfs::ReadWholeFile("/proc/self/mountinfo", &text) == 0) mounts_ = ParseMountInfo(text);
  }

  std::mutex mu_;
  std::vector<RMountEntry> mounts_;
};

TMountTable& Table() {
  static TMountTable table;
  return table;
}

// The id of the mount `fd` is on, asked without a look at the file (AT_STATX_DONT_SYNC: a FUSE
// file system is not asked for fresh attributes); 0 when unknown.
uint64_t MountIdOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return 0;
  }
  return sx.stx_mnt_id;
}

int OpenAt2(int dirfd, const char* path, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

}  // namespace

procfs::TFd OpenOnItsMount(const std::string& path, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (path.empty()) {
    errno = ENOENT;
    return procfs::TFd();
  }
  if (path.front() != '/') return procfs::TFd(::open(path.c_str(), flags));  // from the cwd
  static const procfs::TFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool plain = false;  // no table, or no openat2 (before Linux 5.6): the plain way
  for (int attempt = 0; attempt < 2 && !plain; ++attempt) {
    const RMountOfPath m = Table().Find(path, attempt > 0);
    if (m.fuse) {
      errno = EREMOTE;
      return procfs::TFd();
    }
    if (m.mount_point.empty()) {
      plain = true;
      break;
    }
    // The mount's root: "/" is kept open (it is never unmounted); another is opened for this
    // walk only, so that it stays unmountable, and must still be the mount the table names.
    procfs::TFd own;
    int at = root.get();
    if (m.mount_point != "/") {
      own.reset(::open(m.mount_point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!own.valid()) return own;
      at = own.get();
    }
    if (at < 0) continue;
    // The table is out of date when the root is another mount's (a kernel before 5.8 cannot say:
    // the walk below still stops at every mount).
    const uint64_t id = MountIdOf(at);
    if (id != 0 && id != m.id) continue;
    std::string rest = path.substr(m.mount_point == "/" ? 1 : m.mount_point.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (rest.empty()) rest = ".";
    procfs::TFd fd(OpenAt2(at, rest.c_str(), flags, RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS));
    if (fd.valid()) return fd;
    if (errno == ENOSYS) {
      plain = true;
    } else if (errno != EXDEV) {
      return fd;  // the walk's own answer (ENOENT...)
    }
    // EXDEV: a mount on the way the table does not know: read it again.
  }
  if (plain) return procfs::TFd(::open(path.c_str(), flags));
  errno = EXDEV;
  return procfs::TFd();
}

procfs::TFd ReferTo(const std::string& path, struct stat* st_out) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit for a walk
  std::string at = path;
  for (int links = 0;; ++links) {
    procfs::TFd object = OpenOnItsMount(at, O_PATH);
    struct stat st {};
    if (!object.valid()) return object;
    if (::fstat(object.get(), &st) != 0) return procfs::TFd();
    if (!S_ISLNK(st.st_mode)) {
      if (st_out != nullptr) *st_out = st;
      return object;
    }
    char target[4096];
    const ssize_t n = ::readlinkat(object.get(), "", target, sizeof target);
    if (n <= 0) return procfs::TFd();
    if (links == kMaxLinks || static_cast<size_t>(n) >= sizeof target) {
      errno = ELOOP;
      return procfs::TFd();
    }
    const std::string to(target, static_cast<size_t>(n));
    at = to.front() == '/' ? to : at.substr(0, at.rfind('/') + 1) + to;
  }
}

int StatOnItsMount(const std::string& path, struct stat* st) {
  return ReferTo(path, st).valid() ? 0 : -1;
}

procfs::TFd ReopenForReading(int object) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", object);
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  procfs::TFd fd(::open(link, flags | O_NOATIME));
  if (!fd.valid() && errno == EPERM) fd.reset(::open(link, flags));  // not the owner
  return fd;
}

bool OnFuseMount(int fd) {
  const uint64_t id = MountIdOf(fd);
  return id != 0 && Table().IsFuse(id);
}

std::string FuseRefusal(const std::string& path) {
  return path +
         " is on a FUSE file system, whose answers come from a program that could hold the "
         "sensor's reads: not read";
}

}  // namespace oskel
