// Turning a fanotify record (file system id, folder handle, entry name) back into a full path.
//
// Resolved folders are cached by handle, so the common case costs no system call. On a miss the
// folder is opened by its handle (open_by_handle_at, which needs CAP_DAC_READ_SEARCH, through a
// descriptor of the file system's mount opened for that call only: no descriptor is kept on a
// watched file system, which stays unmountable) and named from /proc/self/fd. Two answers of that
// link are not taken as they come:
// - " (deleted)" at its end is the kernel's mark of a removed folder, or part of a live folder's
//   name ("cache (deleted)"): the folder's link count tells them apart;
// - a path longer than the kernel's link buffer (PATH_MAX) fails with ENAMETOOLONG: the path is
//   then built by walking up through "..", each folder's name found in its parent by its inode,
//   until an ancestor's link is short enough.
//
// A folder gone by the time its event is handled (removed, or its file system unmounted) is named
// by what is known: its cached path, the path the kernel kept for a removed folder still open, or
// the parent and name of the folder event that created, removed or moved it (the source notes
// every folder event of a buffer before handling the buffer, and holds an event it cannot name
// until the next buffer is noted, so an `rm -rf` names the files of a folder by the folder's own
// removal further on). With nothing known the folder is kGoneFolder.
// A folder renamed makes every cached path suspect (ForgetFolders): each is checked again at its
// next use, and kept as the last known path should the folder be gone by then.
//
// Single-threaded (the source's dispatcher), but for the file system table, which the source's
// reader changes as mounts come and go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter/linux/fanotify_fd.h"

namespace oskel::fanotify {

// The folder part of a path whose folder is gone with nothing known of it: never an absolute
// path, so no real file is taken for it.
constexpr std::string_view kGoneFolder = "(deleted folder)";

// How a path was found.
enum class TFound {
  Live,     // the folder exists with this path
  Gone,     // the folder is gone: the path is its last known one
  Unknown,  // the folder is gone and nothing is known of it: the path is kGoneFolder/name
};

class TPathResolver {
 public:
  // Adds a watched file system, or moves it to another of its mount points: `fsid` as fanotify
  // reports it (8 bytes), `mount_point` a path where its root is mounted.
  void AddFileSystem(std::string fsid, std::string mount_point);
  // The file system is no longer watched (unmounted): its handles are no longer opened.
  void RemoveFileSystem(std::string_view fsid);

  // The full path of entry `name` in the folder with `handle` on file system `fsid`. `name` "."
  // gives the folder itself.
  TFound Resolve(std::string_view fsid, std::string_view handle, std::string_view name,
                 std::string* path);

  // A folder event: the folder with handle `object` is (or was) entry `name` of folder `parent`.
  // Used only for a folder that cannot be opened any more.
  void NoteFolder(std::string_view fsid, std::string_view parent, std::string_view name,
                  std::string_view object);
  // The folder with handle `object` has `path` now (it was just created there).
  void LearnFolder(std::string_view fsid, std::string_view object, const std::string& path);

  // Opens the object (file or folder) with `handle` on watched file system `fsid` with `flags`
  // (O_PATH: nothing but a reference). An invalid descriptor, errno set, when it cannot (gone:
  // ESTALE; a file system not watched: EINVAL).
  TUniqueFd OpenObject(std::string_view fsid, std::string_view handle, int flags) const;
  // Whether the system lets this process open objects by handle on watched file system `fsid`,
  // mounted at `mount_point`: 0, or the errno of the refusal (EPERM where a seccomp filter or a
  // missing CAP_DAC_READ_SEARCH forbids open_by_handle_at). Without it no event gets a path.
  int ProbeOpenByHandle(std::string_view fsid, const std::string& mount_point) const;

  // Some folder was renamed or moved: cached paths may be old.
  void ForgetFolders() { ++generation_; }
  size_t cached() const { return cache_.size(); }

 private:
  struct RFolder {
    std::string path;
    uint64_t generation = 0;
    bool gone = false;
  };
  struct RNoted {
    std::string parent;  // fsid + handle
    std::string name;
  };
  TFound ResolveFolder(std::string_view fsid, std::string_view handle, int depth,
                       std::string* path);
  TFound OpenFolder(std::string_view fsid, std::string_view handle, std::string* path) const;
  void Keep(std::string key, std::string path, bool gone);

  mutable std::mutex file_systems_mu_;
  std::unordered_map<std::string, std::string> file_systems_;  // fsid -> mount point
  std::unordered_map<std::string, RFolder> cache_;             // fsid + handle -> folder
  std::unordered_map<std::string, RNoted> noted_;              // fsid + handle -> parent, name
  uint64_t generation_ = 0;
};

// The path of folder descriptor `fd`, whatever its length: Live; Gone with the path the folder
// had when it was removed; Unknown when the kernel cannot name it.
TFound PathOfFolder(int fd, std::string* path);

// `folder` + "/" + `name` ("." is the folder itself).
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace oskel::fanotify
