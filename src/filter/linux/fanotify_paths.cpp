#include "filter/linux/fanotify_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "filter/linux/fanotify_fd.h"
#include "tools/mount_walk_linux.h"

namespace oskel::fanotify {

namespace {

constexpr size_t kCacheLimit = 16384;
// Folders named through the parents of noted folders, at most (a removed tree this deep).
constexpr int kNotedDepth = 256;
// Levels walked up from a folder whose path is too long for the kernel's link buffer.
constexpr int kWalkDepth = 4096;
constexpr std::string_view kDeleted = " (deleted)";

// One folder's link in /proc/self/fd: 0 and the path, or an errno (ENAMETOOLONG: over PATH_MAX).
int ReadFdLink(int fd, std::string* path) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // The kernel builds the link in a PATH_MAX buffer: a longer path fails with ENAMETOOLONG.
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= sizeof buf) return ENAMETOOLONG;
  path->assign(buf, static_cast<size_t>(n));
  return 0;
}

// The folder's link, the kernel's mark of a removed folder told from a name that ends the same.
TFound NameFolder(int fd, std::string* path, int* err) {
  *err = ReadFdLink(fd, path);
  if (*err != 0 || path->empty() || path->front() != '/') return TFound::Unknown;
  if (path->size() > kDeleted.size() &&
      std::string_view(*path).substr(path->size() - kDeleted.size()) == kDeleted) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      path->resize(path->size() - kDeleted.size());
      return TFound::Gone;
    }
  }
  return TFound::Live;
}

// The name under which folder `parent` holds the entry with inode `ino`; false when none does.
bool EntryNamed(int parent, ino_t ino, std::string* name) {
  const int dup = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup), &::closedir);
  if (!dir) {
    ::close(dup);
    return false;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_ino != ino || std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    name->assign(e->d_name);
    return true;
  }
  return false;
}

// The path of a folder too deep for its link: up through "..", naming each folder in its parent,
// until an ancestor has a link.
TFound WalkUp(int fd, std::string* path) {
  std::vector<std::string> names;  // from the folder up
  TUniqueFd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; cur.valid() && depth < kWalkDepth; ++depth) {
    struct stat st, pst;
    TUniqueFd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string name;
    if (::fstat(cur.get(), &st) != 0 || !parent.valid() || ::fstat(parent.get(), &pst) != 0 ||
        pst.st_dev != st.st_dev || pst.st_ino == st.st_ino ||
        !EntryNamed(parent.get(), st.st_ino, &name)) {
      return TFound::Unknown;
    }
    names.push_back(std::move(name));
    int err = 0;
    const TFound found = NameFolder(parent.get(), path, &err);
    if (found != TFound::Unknown) {
      for (auto it = names.rbegin(); it != names.rend(); ++it) *path = JoinPath(*path, *it);
      return found;
    }
    if (err != ENAMETOOLONG) return TFound::Unknown;
    cur = std::move(parent);
  }
  return TFound::Unknown;
}

}  // namespace

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (name.empty() || name == ".") return out;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

TFound PathOfFolder(int fd, std::string* path) {
  int err = 0;
  const TFound found = NameFolder(fd, path, &err);
  if (found == TFound::Unknown && err == ENAMETOOLONG) return WalkUp(fd, path);
  return found;
}

void TPathResolver::AddFileSystem(std::string fsid, std::string mount_point) {
  std::lock_guard<std::mutex> g(file_systems_mu_);
  file_systems_[std::move(fsid)] = std::move(mount_point);
}

void TPathResolver::RemoveFileSystem(std::string_view fsid) {
  std::lock_guard<std::mutex> g(file_systems_mu_);
  file_systems_.erase(std::string(fsid));
}

TUniqueFd TPathResolver::OpenObject(std::string_view fsid, std::string_view handle,
                                    int flags) const {
  errno = EINVAL;
  std::string mount_point;
  {
    std::lock_guard<std::mutex> g(file_systems_mu_);
    auto it = file_systems_.find(std::string(fsid));
    // Never decode a handle on another file system: it could name an unrelated object there.
    if (it == file_systems_.end()) return TUniqueFd();
    mount_point = it->second;
  }
  // A descriptor of the mount for this call only, checked to be the file system still (another
  // may be mounted over it since).
  // (Not O_PATH: open_by_handle_at takes no such descriptor.)
  // (A user's FUSE file system mounted over the mount point meanwhile is not asked: it could hold
  // the question.)
  TUniqueFd mount(::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statfs sf;
  if (!mount.valid() || OnFuseMount(mount.get()) || ::fstatfs(mount.get(), &sf) != 0 ||
      fsid.size() != sizeof sf.f_fsid ||
      std::memcmp(fsid.data(), &sf.f_fsid, sizeof sf.f_fsid) != 0) {
    errno = EINVAL;
    return TUniqueFd();
  }
  // open_by_handle_at reads a struct file_handle: copy it to storage aligned for one.
  alignas(8) char buf[8 + MAX_HANDLE_SZ];
  if (handle.size() < 8 || handle.size() > sizeof buf) {
    errno = EINVAL;
    return TUniqueFd();
  }
  std::memcpy(buf, handle.data(), handle.size());
  return TUniqueFd(
      ::open_by_handle_at(mount.get(), reinterpret_cast<file_handle*>(buf), flags | O_CLOEXEC));
}

int TPathResolver::ProbeOpenByHandle(std::string_view fsid, const std::string& mount_point) const {
  alignas(8) char buf[8 + MAX_HANDLE_SZ];
  auto* fh = reinterpret_cast<file_handle*>(buf);
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(AT_FDCWD, mount_point.c_str(), fh, &mount_id, 0) != 0) return errno;
  const std::string_view handle(buf, 8 + fh->handle_bytes);
  TUniqueFd fd = OpenObject(fsid, handle, O_PATH);
  return fd.valid() ? 0 : errno;
}

TFound TPathResolver::OpenFolder(std::string_view fsid, std::string_view handle,
                                 std::string* path) const {
  TUniqueFd fd = OpenObject(fsid, handle, O_PATH);
  if (!fd.valid()) return errno == ESTALE || errno == ENOENT ? TFound::Gone : TFound::Unknown;
  const TFound found = PathOfFolder(fd.get(), path);
  if (found == TFound::Gone && *path == "/") path->clear();  // removed and cut off: no path
  return found;
}

void TPathResolver::Keep(std::string key, std::string path, bool gone) {
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_[std::move(key)] = RFolder{std::move(path), generation_, gone};
}

TFound TPathResolver::ResolveFolder(std::string_view fsid, std::string_view handle, int depth,
                                    std::string* path) {
  std::string key;
  key.reserve(fsid.size() + handle.size());
  key.append(fsid).append(handle);
  auto it = cache_.find(key);
  if (it != cache_.end() && (it->second.gone || it->second.generation == generation_)) {
    *path = it->second.path;
    return it->second.gone ? TFound::Gone : TFound::Live;
  }
  std::string opened;
  const TFound found = OpenFolder(fsid, handle, &opened);
  if (found == TFound::Live || (found == TFound::Gone && !opened.empty())) {
    *path = opened;
    Keep(std::move(key), std::move(opened), found == TFound::Gone);
    return found;
  }
  // It cannot be opened: gone (or its file system is), or the kernel cannot name it.
  const bool gone = found == TFound::Gone;
  if (it != cache_.end()) {
    *path = it->second.path;  // a name from before a rename: the last known one
    it->second.gone = gone;
    return TFound::Gone;
  }
  auto noted = noted_.find(key);
  if (noted != noted_.end() && depth < kNotedDepth) {
    const RNoted parent = noted->second;  // the map may change below
    std::string folder;
    if (ResolveFolder(fsid, std::string_view(parent.parent).substr(fsid.size()), depth + 1,
                      &folder) != TFound::Unknown) {
      *path = JoinPath(folder, parent.name);
      if (gone) Keep(std::move(key), *path, true);
      return TFound::Gone;
    }
  }
  return TFound::Unknown;
}

TFound TPathResolver::Resolve(std::string_view fsid, std::string_view handle, std::string_view name,
                              std::string* path) {
  std::string folder;
  TFound found = ResolveFolder(fsid, handle, 0, &folder);
  if (found == TFound::Unknown) folder = kGoneFolder;
  *path = JoinPath(folder, name);
  return found;
}

void TPathResolver::NoteFolder(std::string_view fsid, std::string_view parent,
                               std::string_view name, std::string_view object) {
  if (object.empty() || name.empty() || name == ".") return;
  if (noted_.size() >= kCacheLimit) noted_.clear();
  std::string key(fsid), parent_key(fsid);
  key.append(object);
  parent_key.append(parent);
  noted_[std::move(key)] = RNoted{std::move(parent_key), std::string(name)};
}

void TPathResolver::LearnFolder(std::string_view fsid, std::string_view object,
                                const std::string& path) {
  if (object.empty()) return;
  std::string key(fsid);
  key.append(object);
  Keep(std::move(key), path, false);
}

}  // namespace oskel::fanotify
