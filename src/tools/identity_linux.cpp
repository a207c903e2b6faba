// Placeholder until the identity helpers land.
#include "tools/Utools.h"

std::string Ttools::GetPathFromPID(uint32_t) { return ""; }
uint32_t Ttools::GetProcessUserToken(uint32_t) { return 0; }
void Ttools::CloseProcessUserToken(uint32_t) {}
std::string Ttools::GetProcessUserSID(uint32_t) { return ""; }
std::string Ttools::GetUserNameFromSID(const std::string&) { return ""; }
std::string Ttools::GetProcessIntegrityLevel(int32_t) { return "Unknown"; }
std::string Ttools::GetLocalHostName() { return ""; }
std::string Ttools::GetFullyQualifiedDomainName() { return ""; }
std::string Ttools::HashMD5(const std::string&) { return "No hash"; }
std::string Ttools::GetFileSHA1Hash(const std::string&) { return ""; }
std::string Ttools::GetFileSHA256Hash(const std::string&) { return ""; }
std::string Ttools::GetFileSigner(const std::string&) { return "none"; }
