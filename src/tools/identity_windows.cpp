// Process identity and host names of Ttools through the Windows security API and Winsock. Every
// handle is owned the moment it is opened, so each early return closes what was opened.
#include "tools/identity_windows.h"

#include "tools/windows.h"
// After the gateway:
#include <psapi.h>
#include <sddl.h>

#include <vector>

#include "tools/Utools.h"
#include "tools/cached_text.h"

using oskel::win::TLocalPtr;
using oskel::win::TUniqueHandle;

namespace {

// Paths beyond this are not paths Windows can start a process from.
constexpr DWORD kLongestPath = 32768;

TUniqueHandle OpenTokenOf(uint32_t pid, DWORD process_access) {
  TUniqueHandle process(::OpenProcess(process_access, FALSE, pid));
  if (!process) return {};
  TUniqueHandle token;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) return {};
  return token;
}

// GetTokenInformation's two-call form: the first call must fail with ERROR_INSUFFICIENT_BUFFER
// and give the size. Empty when either call fails.
std::vector<BYTE> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  if (::GetTokenInformation(token, what, nullptr, 0, &size) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return {};
  }
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token, what, buffer.data(), size, &size)) return {};
  return buffer;
}

// Winsock for the length of one call: started and cleaned up on every call, as the system counts
// both per process (concurrent pairs are safe).
class TWinsockSession {
 public:
  TWinsockSession() {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~TWinsockSession() {
    if (started_) ::WSACleanup();
  }
  TWinsockSession(const TWinsockSession&) = delete;
  TWinsockSession& operator=(const TWinsockSession&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// gethostname into 256 bytes; "" on failure. The text is in the ANSI code page.
std::string AnsiHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

namespace oskel::win {

std::string IntegrityLevelText(uint32_t rid) {
  switch (rid) {
    case SECURITY_MANDATORY_UNTRUSTED_RID:
      return "Untrusted";
    case SECURITY_MANDATORY_LOW_RID:
      return "Low";
    case SECURITY_MANDATORY_MEDIUM_RID:
      return "Medium";
    case SECURITY_MANDATORY_HIGH_RID:
      return "High";
    case SECURITY_MANDATORY_SYSTEM_RID:
      return "System";
    default:
      return "Unknown (" + std::to_string(rid) + ")";
  }
}

}  // namespace oskel::win

std::string Ttools::GetPathFromPID(uint32_t PID) {
  TUniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, PID));
  if (!process) return "";
  // MAX_PATH first; a name that fills the buffer may have been cut, so it is read again larger.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameExW(process.get(), nullptr, path.data(),
                                     static_cast<DWORD>(path.size()));
    if (n == 0) {
      DWORD err = ::GetLastError();
      throw EToolsError("cannot read the image path of process " + std::to_string(PID) + ": " +
                        oskel::win::Win32ErrorText(err));
    }
    if (n + 1 < path.size() || path.size() >= kLongestPath) {
      path.resize(n);
      return oskel::win::WideToUtf8(path);
    }
    path.resize(path.size() * 2);
  }
}

uint32_t Ttools::GetProcessUserToken(uint32_t ProcessID) {
  TUniqueHandle token = OpenTokenOf(ProcessID, PROCESS_QUERY_INFORMATION);
  // Kernel handle values fit in 32 bits (the system keeps them so for 32-bit processes).
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(token.release()));
}

void Ttools::CloseProcessUserToken(uint32_t token) {
  if (token != 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(token)));
}

std::string Ttools::GetProcessUserSID(uint32_t ProcessID) {
  TUniqueHandle token = OpenTokenOf(ProcessID, PROCESS_QUERY_INFORMATION);
  if (!token) return "";
  std::vector<BYTE> info = TokenInformation(token.get(), TokenUser);
  if (info.empty()) return "";
  const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
  TLocalPtr<wchar_t> text;
  if (!::ConvertSidToStringSidW(user->User.Sid, text.put())) return "";
  return oskel::win::WideToUtf8(text.get());
}

std::string Ttools::GetUserSIDFromUserId(uint32_t) {
  return "";  // Windows names users by SID only: the process sources capture no user id
}

std::string Ttools::GetUserNameFromSID(const std::string& SIDString) {
  if (SIDString.empty()) return "";
  TLocalPtr<void> sid;
  if (!::ConvertStringSidToSidW(oskel::win::Utf8ToWide(SIDString).c_str(), sid.put())) return "";
  wchar_t account[257] = {};
  wchar_t domain[257] = {};
  DWORD account_size = 257, domain_size = 257;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid.get(), account, &account_size, domain, &domain_size,
                           &use)) {
    return "";
  }
  return oskel::win::WideToUtf8(domain) + "\\" + oskel::win::WideToUtf8(account);
}

std::string Ttools::GetProcessIntegrityLevel(int32_t ProcessID) {
  TUniqueHandle token = OpenTokenOf(static_cast<uint32_t>(ProcessID), PROCESS_ALL_ACCESS);
  if (!token) return "Unknown";
  std::vector<BYTE> info = TokenInformation(token.get(), TokenIntegrityLevel);
  if (info.empty()) return "Unknown";
  PSID label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(info.data())->Label.Sid;
  if (label == nullptr || !::IsValidSid(label)) return "Unknown";
  UCHAR count = *::GetSidSubAuthorityCount(label);
  if (count == 0) return "Unknown";
  return oskel::win::IntegrityLevelText(*::GetSidSubAuthority(label, count - 1u));
}

std::string Ttools::GetLocalHostName() {
  TWinsockSession winsock;
  if (!winsock.started()) return "";
  return oskel::win::AnsiToUtf8(AnsiHostName());
}

std::string oskel::LookUpFullyQualifiedDomainName() {
  TWinsockSession winsock;
  if (!winsock.started()) return "";
  std::string name = AnsiHostName();
  if (name.empty()) return "";
  const hostent* entry = ::gethostbyname(name.c_str());
  if (entry == nullptr || entry->h_name == nullptr) return "";
  return oskel::win::AnsiToUtf8(entry->h_name);
}
