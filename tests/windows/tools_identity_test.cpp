// Process identity, host names and host facts of Ttools through the Windows API.
#include <gtest/gtest.h>

#include "tools/windows.h"
// After the gateway:
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>
#include <vector>

#include "tools/Utools.h"
#include "tools/identity_windows.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::test::EqualIgnoringCase;
using oskel::test::RunningUnderWine;

// The id of a process that has ended and that nobody can open any more; 0 when none was found.
uint32_t GoneProcessId() {
  uint32_t pid = 0;
  {
    oskel::test::TChild child = oskel::test::StartChild(L"cmd.exe /c exit 0");
    if (!child.process) return 0;
    ::WaitForSingleObject(child.process.get(), 30000);
    pid = child.pid;
  }
  // Other processes (the console host, wine's own) may hold a handle for a moment longer.
  for (int i = 0; i < 100; ++i) {
    oskel::win::TUniqueHandle still(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!still) return pid;
    ::Sleep(100);
  }
  return 0;
}

TEST(WindowsIdentity, OwnProcessFacts) {
  const uint32_t self = ::GetCurrentProcessId();

  EXPECT_TRUE(EqualIgnoringCase(Ttools::GetPathFromPID(self), oskel::test::OwnExePath()))
      << Ttools::GetPathFromPID(self);

  const std::string sid = Ttools::GetProcessUserSID(self);
  ASSERT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
  const std::string account = Ttools::GetUserNameFromSID(sid);
  const size_t slash = account.find('\\');
  ASSERT_NE(slash, std::string::npos) << account;
  EXPECT_EQ(account.substr(slash + 1), Ttools::GetCurrentUserName()) << account;

  // The token is a live handle of this process's token: it names the same user.
  const uint32_t token = Ttools::GetProcessUserToken(self);
  ASSERT_NE(token, 0u);
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(token));
  BYTE buffer[512];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(handle, TokenUser, buffer, sizeof buffer, &size));
  oskel::win::TLocalPtr<wchar_t> text;
  ASSERT_TRUE(
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, text.put()));
  EXPECT_EQ(oskel::win::WideToUtf8(text.get()), sid);
  Ttools::CloseProcessUserToken(token);

  const std::string level = Ttools::GetProcessIntegrityLevel(static_cast<int32_t>(self));
  if (RunningUnderWine()) {
    EXPECT_EQ(level, "High") << "wine gives every process a High label";
  } else {
    EXPECT_TRUE(level == "Medium" || level == "High" || level == "System") << level;
  }
}

TEST(WindowsIdentity, AProcessThatCannotBeOpenedGivesTheFailureValues) {
  const uint32_t gone = GoneProcessId();
  ASSERT_NE(gone, 0u) << "no ended process to ask about (cmd.exe did not start or end)";
  for (uint32_t pid : {0u, gone}) {
    EXPECT_EQ(Ttools::GetPathFromPID(pid), "") << pid;
    EXPECT_EQ(Ttools::GetProcessUserSID(pid), "") << pid;
    EXPECT_EQ(Ttools::GetUserNameFromSID(Ttools::GetProcessUserSID(pid)), "") << pid;
    EXPECT_EQ(Ttools::GetProcessUserToken(pid), 0u) << pid;
    EXPECT_EQ(Ttools::GetProcessIntegrityLevel(static_cast<int32_t>(pid)), "Unknown") << pid;
  }
}

TEST(WindowsIdentity, APathThatCannotBeReadRaisesWithTheSystemMessage) {
  // An ended process whose handle is still held: it can be opened, its modules are gone.
  oskel::test::TChild child = oskel::test::StartChild(L"cmd.exe /c exit 0");
  ASSERT_TRUE(child.process) << "cannot start cmd.exe";
  ::WaitForSingleObject(child.process.get(), 30000);
  std::string path;
  try {
    path = Ttools::GetPathFromPID(child.pid);
  } catch (const EToolsError& e) {
    EXPECT_NE(std::string(e.what()).find("(error "), std::string::npos) << e.what();
    return;
  }
  if (RunningUnderWine()) {
    GTEST_SKIP() << "wine still reads the image path of an ended process (\"" << path
                 << "\"); Windows fails there and the call raises";
  }
  ADD_FAILURE() << "no error for an ended process; got \"" << path << "\"";
}

TEST(WindowsIdentity, UserNameFromSid) {
  struct Case {
    const char* sid;
    const char* want;
  } cases[] = {
      {"S-1-5-18", "NT AUTHORITY\\SYSTEM"},
      {"S-1-5-32-544", "BUILTIN\\Administrators"},
      {"S-1-5-21-1111111111-2222222222-3333333333-4242", ""},  // well formed, no such account
      {"not a sid", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Ttools::GetUserNameFromSID(c.sid), c.want) << c.sid;
}

TEST(WindowsIdentity, IntegrityLevelWords) {
  struct Case {
    uint32_t rid;
    const char* want;
  } cases[] = {
      {0x0000, "Untrusted"},
      {0x1000, "Low"},
      {0x2000, "Medium"},
      {0x2100, "Unknown (8448)"},  // medium-plus
      {0x3000, "High"},
      {0x4000, "System"},
      {0x5000, "Unknown (20480)"},  // protected process
      {0xFFFFFFFF, "Unknown (4294967295)"},
  };
  for (const Case& c : cases) EXPECT_EQ(oskel::win::IntegrityLevelText(c.rid), c.want) << c.rid;
}

TEST(WindowsHost, NamesAgreeAndHoldUnderConcurrentCalls) {
  const std::string host = Ttools::GetLocalHostName();
  const std::string fqdn = Ttools::GetFullyQualifiedDomainName();
  ASSERT_FALSE(host.empty());
  ASSERT_FALSE(fqdn.empty());
  // Without a DNS suffix the two are equal; with one, the first is host "." suffix.
  EXPECT_TRUE(EqualIgnoringCase(fqdn, host) ||
              EqualIgnoringCase(fqdn.substr(0, host.size() + 1), host + "."))
      << host << " / " << fqdn;

  // Each call starts and ends Winsock: the system counts the pairs, so concurrent calls never
  // pull Winsock from under each other.
  std::vector<std::thread> threads;
  std::vector<std::set<std::string>> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < 25; ++i) {
        seen[t].insert(Ttools::GetLocalHostName());
        seen[t].insert(Ttools::GetFullyQualifiedDomainName());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, (std::set<std::string>{host, fqdn}));
}

TEST(WindowsHost, SpecialFolder) {
  wchar_t windows[MAX_PATH + 1] = {};
  ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  EXPECT_TRUE(EqualIgnoringCase(Ttools::GetSpecialFolderPath(36), oskel::win::WideToUtf8(windows)))
      << Ttools::GetSpecialFolderPath(36);
  EXPECT_EQ(Ttools::GetSpecialFolderPath(0x7FFF), "");  // no such folder number
}

}  // namespace
