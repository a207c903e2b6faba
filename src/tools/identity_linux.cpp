// Process identity facts of Ttools on Linux. Windows' notions map as follows: a process's image is
// the target of /proc/PID/exe; its "token" is its real uid; its user SID is the usual SID form of a
// Unix account, S-1-22-1-<uid> (S-1-22-2-<gid> for groups); integrity levels do not exist.
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include "tools/Utools.h"
#include "tools/accounts_linux.h"
#include "tools/cached_text.h"
#include "tools/procfs_linux.h"

namespace {

constexpr std::string_view kUserSidPrefix = "S-1-22-1-";
constexpr std::string_view kGroupSidPrefix = "S-1-22-2-";

// The real uid of a live process; false when the process is gone or its status unreadable.
bool RealUid(uint32_t pid, uint32_t* uid) {
  if (pid == 0) return false;
  std::string status;
  if (oskel::procfs::ReadWholeFile(oskel::procfs::PidPath(pid, "status"), &status) != 0) {
    return false;
  }
  return oskel::procfs::StatusNumber(status, "Uid", uid);
}

// The decimal id after `prefix`; false unless the rest is 1..10 digits that fit 32 bits.
bool IdAfter(std::string_view sid, std::string_view prefix, uint32_t* id) {
  if (sid.size() <= prefix.size() || sid.substr(0, prefix.size()) != prefix) return false;
  std::string_view digits = sid.substr(prefix.size());
  if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *id);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

}  // namespace

std::string Ttools::GetPathFromPID(uint32_t PID) {
  if (PID == 0) return "";  // no process has id 0 on Linux
  std::string path;
  // ENOENT: gone, a zombie, or a kernel thread (no image); ESRCH: gone while we looked; EACCES: a
  // process we may not inspect; ENAMETOOLONG: an image deeper than the kernel names (PATH_MAX).
  // The image is one fact of an event among many: unknown, it is "", and the event is kept.
  return oskel::procfs::ReadLink(oskel::procfs::PidPath(PID, "exe"), &path) == 0 ? path : "";
}

uint32_t Ttools::GetProcessUserToken(uint32_t ProcessID) {
  uint32_t uid = 0;
  return RealUid(ProcessID, &uid) ? uid : 0;
}

void Ttools::CloseProcessUserToken(uint32_t) {
  // A uid is not a handle: nothing to close.
}

std::string Ttools::GetProcessUserSID(uint32_t ProcessID) {
  uint32_t uid = 0;
  if (!RealUid(ProcessID, &uid)) return "";
  return GetUserSIDFromUserId(uid);
}

std::string Ttools::GetUserSIDFromUserId(uint32_t UserId) {
  return std::string(kUserSidPrefix) + std::to_string(UserId);
}

std::string Ttools::GetUserNameFromSID(const std::string& SIDString) {
  uint32_t id = 0;
  if (IdAfter(SIDString, kUserSidPrefix, &id)) {
    std::string name = oskel::AccountNameOf(id);
    return name.empty() ? "" : "Unix User\\" + name;
  }
  if (IdAfter(SIDString, kGroupSidPrefix, &id)) {
    std::string name = oskel::GroupNameOf(id);
    return name.empty() ? "" : "Unix Group\\" + name;
  }
  return "";
}

std::string Ttools::GetProcessIntegrityLevel(int32_t) {
  return "Unknown";  // Linux has no integrity levels
}

namespace {

std::string LookUpHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

// Asked with every event (a system call each time): a renamed host shows within a second.
std::string Ttools::GetLocalHostName() {
  static oskel::TCachedText cache(LookUpHostName, std::chrono::seconds(1));
  return cache.Get();
}

std::string oskel::LookUpFullyQualifiedDomainName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return "";
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  return found->ai_canonname ? found->ai_canonname : "";
}
