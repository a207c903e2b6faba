// The OS-bound Ttools operations in a build of the portable core alone (OSKEL_CORE_ONLY): each
// answers with its failure value, as it does on a host that cannot tell. Builds with a platform
// layer use the *_linux.cpp / *_windows.cpp files instead.
#include "tools/Utools.h"
#include "tools/cached_text.h"
#include "tools/hashes.h"

std::string Ttools::GetSpecialFolderPath(int) { return ""; }
std::string Ttools::GetCurrentUserName() { return ""; }
std::string Ttools::GetPathFromPID(uint32_t) { return ""; }
uint32_t Ttools::GetProcessUserToken(uint32_t) { return 0; }
void Ttools::CloseProcessUserToken(uint32_t) {}
std::string Ttools::GetProcessUserSID(uint32_t) { return ""; }
std::string Ttools::GetUserSIDFromUserId(uint32_t) { return ""; }
std::string Ttools::GetUserNameFromSID(const std::string&) { return ""; }
std::string Ttools::GetProcessIntegrityLevel(int32_t) { return "Unknown"; }
std::string Ttools::GetLocalHostName() { return ""; }
std::string oskel::LookUpFullyQualifiedDomainName() { return ""; }
std::string Ttools::GetFileSigner(const std::string&) { return "none"; }

namespace oskel {

FileDigests HashFileOnce(const std::string& path) {
  FileDigests d;
  d.state = FileDigests::TState::Unreadable;
  d.error = "cannot hash " + path + ": this build has no file hashing";
  return d;
}

}  // namespace oskel
