#include "filter/linux/fanotify_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace oskel::fanotify {

namespace {

constexpr size_t kCacheLimit = 16384;
constexpr std::string_view kDeleted = " (deleted)";

}  // namespace

bool PathOfDescriptor(int fd, std::string* path) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link, buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return false;
  std::string_view p(buf, static_cast<size_t>(n));
  // A folder unlinked since: the kernel appends this marker. Its entries have no path any more.
  if (p.size() > kDeleted.size() && p.substr(p.size() - kDeleted.size()) == kDeleted) return false;
  path->assign(p);
  return true;
}

void TPathResolver::AddFileSystem(std::string fsid, TUniqueFd root_fd, std::string mount_point) {
  file_systems_.push_back(RFileSystem{std::move(fsid), std::move(root_fd), std::move(mount_point)});
}

bool TPathResolver::OpenFolder(const RFileSystem& fs, std::string_view handle,
                               std::string* path) const {
  // open_by_handle_at reads a struct file_handle: copy it to storage aligned for one.
  alignas(8) char buf[8 + MAX_HANDLE_SZ];
  if (handle.size() < 8 || handle.size() > sizeof buf) return false;
  std::memcpy(buf, handle.data(), handle.size());
  TUniqueFd fd(::open_by_handle_at(fs.root_fd.get(), reinterpret_cast<file_handle*>(buf),
                                   O_PATH | O_CLOEXEC));
  return fd.valid() && PathOfDescriptor(fd.get(), path);
}

bool TPathResolver::Resolve(std::string_view fsid, std::string_view handle, std::string_view name,
                            std::string* path) {
  std::string key;
  key.reserve(fsid.size() + handle.size());
  key.append(fsid).append(handle);
  std::string folder;
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    folder = it->second;
  } else {
    bool found = false;
    for (const RFileSystem& fs : file_systems_) {
      if (fs.fsid == fsid && (found = OpenFolder(fs, handle, &folder))) break;
    }
    // Never decode a handle on another file system: it could name an unrelated folder there.
    if (!found) return false;
    if (cache_.size() >= kCacheLimit) cache_.clear();
    cache_.emplace(std::move(key), folder);
  }
  if (name.empty() || name == ".") {
    *path = std::move(folder);
  } else {
    *path = folder == "/" ? "/" : folder + "/";
    path->append(name);
  }
  return true;
}

}  // namespace oskel::fanotify
