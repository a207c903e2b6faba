/*
 * Helpers for the Windows tests that query the system directly: wine detection, reading a path's
 * DACL as SDDL SID strings and checking it against the sensor's expected list, the current
 * account's SID, this process's thread count and its own path, and starting child processes.
 * Children come in three forms: StartChild returns a running process whose handle the caller owns,
 * TSuspendedChild holds one created suspended and terminates it when destroyed, and RunCaptured
 * redirects stdout and stderr to files in a temporary folder, waits, and reads them back. Failures
 * show up as false, empty strings or -1, except in ExpectSensorFolderList, which records gtest
 * failures.
 */
#include "windows/windows_test_support.h"
// After the gateway:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>

#include "support/test_support.h"

namespace oskel::test {

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // GetModuleHandleW adds no reference to the module, so nothing has to be released here.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  // Sizes are compared first so std::equal never reads past the end of b. The lambda takes
  // unsigned char so tolower never gets a negative value from a byte above 0x7F, and only ASCII
  // letters fold in the default C locale.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool AllowedSids(const std::string& path, std::vector<std::string>* sids, bool* protected_list) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  // On success raw holds the whole security descriptor and dacl points inside it, so sd must
  // outlive the loop below.
  if (::GetNamedSecurityInfoW(win::Utf8ToWide(path).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &raw) != ERROR_SUCCESS) {
    return false;
  }
  win::TLocalPtr<void> sd(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(raw, &control, &revision);
  *protected_list = (control & SE_DACL_PROTECTED) != 0;
  // Cleared only after the descriptor was read, so a failed read leaves the caller's vector
  // untouched, while a later GetAce or conversion failure leaves it partly filled.
  sids->clear();
  // A null DACL, meaning no list at all, gives an empty vector and true.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Deny, audit and object ACEs are skipped; until this check passes the cast is read only
    // through its common Header.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(&allowed->SidStart, &text)) return false;
    win::TLocalPtr<wchar_t> owned(text);
    sids->push_back(win::WideToUtf8(text));
  }
  return true;
}

std::string OwnSid() {
  HANDLE raw = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
  win::TUniqueHandle token(raw);
  // 256 bytes holds a TOKEN_USER plus the largest SID (68 bytes); if more were needed,
  // GetTokenInformation would fail and the result would be empty.
  std::string buffer(256, '\0');
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), 256, &size)) return "";
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  win::TLocalPtr<wchar_t> owned(text);
  // text stays null when the SID could not be converted, which gives an empty result.
  return text ? win::WideToUtf8(text) : "";
}

void ExpectSensorFolderList(const std::string& folder, std::string* note) {
  std::vector<std::string> sids;
  bool is_protected = false;
  // ASSERT_TRUE returns only from this void function, so when the list cannot be read every later
  // check is skipped.
  ASSERT_TRUE(AllowedSids(folder, &sids, &is_protected)) << folder;
  // The well-known SIDs of LocalSystem and the built-in Administrators group, plus the test's own
  // account. An empty OwnSid() adds an empty entry, which no SID string matches.
  const std::vector<std::string> allowed = {"S-1-5-18", "S-1-5-32-544", OwnSid()};
  EXPECT_FALSE(sids.empty()) << folder;
  for (const std::string& sid : sids) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), sid), allowed.end())
        << folder << " allows " << sid;
  }
  // Only the protection check and the two required-SID checks are waived here; the allowed-set
  // loop above has already run. On Windows an unprotected list still fails below.
  if (!is_protected && RunningUnderWine()) {
    *note = "wine keeps no access list for " + folder +
            " (only mode bits): its allowed SIDs were checked, not its protection from the "
            "parent's list";
    return;
  }
  EXPECT_TRUE(is_protected) << folder << ": the parent's list must not be inherited";
  // These two SIDs must be present, not just permitted: a list holding only the test account
  // passes the loop above but fails here.
  EXPECT_NE(std::find(sids.begin(), sids.end(), "S-1-5-18"), sids.end()) << folder;
  EXPECT_NE(std::find(sids.begin(), sids.end(), "S-1-5-32-544"), sids.end()) << folder;
}

TSuspendedChild::TSuspendedChild(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // command_line is taken by value so data() gives the writable buffer CreateProcessW needs. On
  // failure both handles stay empty and pid stays 0.
  if (::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    // The primary thread handle is kept here, unlike in StartChild.
    process.reset(info.hProcess);
    thread.reset(info.hThread);
    pid = info.dwProcessId;
  }
}

TSuspendedChild::~TSuspendedChild() {
  // Termination is waited on for up to 10 s so the child has actually ended by the time the
  // handles close.
  if (process) {
    ::TerminateProcess(process.get(), 0);
    ::WaitForSingleObject(process.get(), 10000);
  }
}

int OwnThreadCount() {
  // A thread snapshot lists the threads of every process (the process id argument is ignored for
  // TH32CS_SNAPTHREAD), hence the owner filter below.
  win::TUniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL more = ::Thread32First(snap.get(), &entry); more;
       more = ::Thread32Next(snap.get(), &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  }
  return n;
}

std::string OwnExePath() {
  // 32768 wide characters covers the longest extended-length path. GetModuleFileNameW truncates to
  // the buffer and returns the number of characters written, so n never exceeds it.
  wchar_t path[32768] = {};
  DWORD n = ::GetModuleFileNameW(nullptr, path, 32768);
  return win::WideToUtf8(std::wstring_view(path, n));
}

std::string OwnFolder() {
  std::string path = OwnExePath();
  // Keeps everything through the last separator. With none, find_last_of gives npos, npos + 1
  // wraps to 0, and the result is empty.
  return path.substr(0, path.find_last_of("\\/") + 1);
}

TChild StartChild(const std::wstring& command_line) {
  std::wstring line = command_line;  // CreateProcessW may write into it
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  TChild child;
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
    return child;
  }
  ::CloseHandle(info.hThread);
  // The thread handle was closed because only the process is kept. A failed start returns the
  // default TChild with pid 0.
  child.process.reset(info.hProcess);
  child.pid = info.dwProcessId;
  return child;
}

TRunResult RunCaptured(const std::wstring& command_line, unsigned timeout_ms) {
  TRunResult result;
  TempDir dir;
  // Output goes to files rather than pipes, so a child that writes a lot cannot block on a full
  // pipe while this thread waits for it.
  const std::wstring out_path = win::Utf8ToWide(dir.File("out.txt"));
  const std::wstring err_path = win::Utf8ToWide(dir.File("err.txt"));
  // The handles are inheritable so the child, started with bInheritHandles TRUE, can use them as
  // stdout and stderr. FILE_SHARE_READ lets the files be read while handles are still open.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto open = [&](const std::wstring& p) {
    return win::TUniqueHandle(::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  win::TUniqueHandle out = open(out_path), err = open(err_path);
  if (!out || !err) return result;
  std::wstring line = command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
    return result;
  }
  ::CloseHandle(info.hThread);
  win::TUniqueHandle process(info.hProcess);
  // The parent's copies are closed once the child holds its own, so this side keeps nothing open
  // when the files are read back.
  out.reset();
  err.reset();
  // On time-out or a failed wait the child is terminated and code stays -1, and whatever it wrote
  // so far is still read. An exit code of 0xFFFFFFFF also casts to -1.
  if (::WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 5000);
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    result.code = static_cast<int>(code);
  }
  result.out = ReadFile(dir.File("out.txt"));
  result.err = ReadFile(dir.File("err.txt"));
  return result;
}

}  // namespace oskel::test
