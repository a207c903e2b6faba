#include "filter/linux/proc_connector_procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "tools/executed_file.h"
#include "tools/mount_walk_linux.h"
#include "tools/procfs_linux.h"

namespace procfs = oskel::procfs;

namespace {

struct TDirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool IsSameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

RExecFacts ReadExecFacts(uint32_t pid) {
  RExecFacts f;
  f.ProcessId = pid;
  // The image first: it is the fact that goes first when the process ends.
  // The file behind the link, for the handler to read that very file later, looked at before and
  // after the name: the same file both times means the name is that file's (no exec in between).
  const std::string exe = procfs::PidPath(pid, "exe");
  // A file on FUSE is not asked even for its attributes (tools/executed_file.h): it is known by
  // its mount alone, and never read.
  const procfs::TFd image(::open(exe.c_str(), O_PATH | O_CLOEXEC));
  if (image.valid() && oskel::OnFuseMount(image.get())) {
    f.ImageKnown = procfs::ReadLink(exe, &f.ImageFileName) == 0;
    f.FileKnown = true;
    f.File.fs_magic = oskel::kFuseSuperMagic;
  }
  struct stat before {}, after {};
  const bool seen = !f.FileKnown && ::stat(exe.c_str(), &before) == 0;
  if (!f.FileKnown) f.ImageKnown = procfs::ReadLink(exe, &f.ImageFileName) == 0;
  if (!f.ImageKnown) f.ImageFileName.clear();
  if (seen && f.ImageKnown && ::stat(exe.c_str(), &after) == 0) {
    if (IsSameVersion(before, after)) {
      f.FileKnown = true;
      f.File = {static_cast<uint64_t>(after.st_ino), static_cast<uint64_t>(after.st_size),
                after.st_mtim.tv_sec * 1000000000ll + after.st_mtim.tv_nsec};
      // A file deleted or renamed over since the exec: named by the path it ran from, as the eBPF
      // source names it (a memfd keeps the kernel's name, which has no other).
      constexpr std::string_view kDeleted = " (deleted)";
      const std::string& name = f.ImageFileName;
      if (after.st_nlink == 0 && name.size() > kDeleted.size() &&
          name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
          name.rfind("/memfd:", 0) != 0) {
        f.ImageFileName.resize(name.size() - kDeleted.size());
      }
    } else {  // an exec while we looked: the name may be either file's
      f.ImageKnown = false;
      f.ImageFileName.clear();
    }
  }
  std::string raw;
  if (procfs::ReadWholeFile(procfs::PidPath(pid, "cmdline"), &raw) == 0) {
    f.CommandLine = procfs::JoinCommandLine(raw);
  }
  std::string status;
  if (procfs::ReadWholeFile(procfs::PidPath(pid, "status"), &status) == 0) {
    f.ParentKnown = procfs::StatusNumber(status, "PPid", &f.ParentProcessId);
    f.UserKnown = procfs::StatusNumber(status, "Uid", &f.UserId);
  }
  return f;
}

std::vector<RLiveProcess> ListLiveProcesses() {
  std::vector<RLiveProcess> out;
  std::unique_ptr<DIR, TDirCloser> dir(opendir("/proc"));
  if (!dir) return out;
  while (dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    uint32_t pid = 0;
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid == 0) continue;
    RLiveProcess p;
    p.ProcessId = pid;
    // ENOENT: a kernel thread (no image) or gone. Any other failure (EACCES, ENAMETOOLONG) leaves
    // a live process whose image is unknown: still tracked, for its user and its children.
    const int err = procfs::ReadLink(procfs::PidPath(pid, "exe"), &p.ImageFileName);
    if (err == ENOENT || err == ESRCH) continue;
    if (err != 0) p.ImageFileName.clear();
    std::string status;
    if (procfs::ReadWholeFile(procfs::PidPath(pid, "status"), &status) == 0) {
      procfs::StatusNumber(status, "PPid", &p.ParentProcessId);
      p.UserKnown = procfs::StatusNumber(status, "Uid", &p.UserId);
    }
    out.push_back(std::move(p));
  }
  return out;
}
