#include "filter/linux/proc_connector_procfs.h"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "tools/procfs_linux.h"

namespace procfs = oskel::procfs;

namespace {

struct TDirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

RExecFacts ReadExecFacts(uint32_t pid) {
  RExecFacts f;
  f.ProcessId = pid;
  // The image first: it is the fact that goes first when the process ends.
  f.ImageKnown = procfs::ReadLink(procfs::PidPath(pid, "exe"), &f.ImageFileName) == 0;
  if (!f.ImageKnown) f.ImageFileName.clear();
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
