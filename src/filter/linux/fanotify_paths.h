// Turning a fanotify record (file system id, folder handle, entry name) back into a full path.
//
// The folder is opened by its handle on the watched file system (open_by_handle_at, which needs
// CAP_DAC_READ_SEARCH) and its path read from /proc/self/fd. Resolved folders are cached by
// handle; the cache is dropped whenever a folder is renamed (the source passes those events on),
// so a cached path is never an old name. A folder that is gone by the time its event is handled
// (rm -rf removes the folder right after its files) resolves only from the cache.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter/linux/fanotify_fd.h"

namespace oskel::fanotify {

class TPathResolver {
 public:
  // Adds a watched file system: `fsid` as fanotify reports it (8 bytes), `root_fd` a descriptor
  // of its mount (owned from here on), `mount_point` its path.
  void AddFileSystem(std::string fsid, TUniqueFd root_fd, std::string mount_point);

  // The full path of entry `name` in the folder with `handle` on file system `fsid`; false when
  // the folder can no longer be found. `name` "." gives the folder itself.
  bool Resolve(std::string_view fsid, std::string_view handle, std::string_view name,
               std::string* path);
  // Some folder was renamed or moved: cached paths may be old.
  void ForgetFolders() { cache_.clear(); }
  size_t cached() const { return cache_.size(); }

 private:
  struct RFileSystem {
    std::string fsid;
    TUniqueFd root_fd;
    std::string mount_point;
  };
  bool OpenFolder(const RFileSystem& fs, std::string_view handle, std::string* path) const;

  std::vector<RFileSystem> file_systems_;
  std::unordered_map<std::string, std::string> cache_;  // fsid + handle -> folder path
};

// The path a watched folder's descriptor names; false when the folder was deleted.
bool PathOfDescriptor(int fd, std::string* path);

}  // namespace oskel::fanotify
