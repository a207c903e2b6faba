// Small fixtures of the Windows tests: child processes, wine detection, text comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/windows.h"

namespace oskel::test {

// True inside wine (its ntdll exports wine_get_version).
bool RunningUnderWine();
bool EqualIgnoringCase(const std::string& a, const std::string& b);
// The threads of this process now; -1 when they cannot be counted.
int OwnThreadCount();
// The SIDs (SDDL text) the access list of `path` allows; `protected_list` says whether the list
// ignores the folder's. false when the list cannot be read.
bool AllowedSids(const std::string& path, std::vector<std::string>* sids, bool* protected_list);
// The SDDL text of this process's account; "" when unknown.
std::string OwnSid();
// Expects `folder` to have the list of a folder the sensor keeps files in: SYSTEM and the
// Administrators (and the account running the test), nothing inherited. Wine keeps no list of its
// own on the disk: it answers with one made from the folder's mode bits, which setting a list
// changes (no other account's bit stays set). There the SIDs it allows are still checked (a folder
// with the list of its parent allows Everyone), and `note` says that the protection flag could not
// be.
void ExpectSensorFolderList(const std::string& folder, std::string* note);
// The full path of this test program, UTF-8.
std::string OwnExePath();
// The folder of this test program, with a trailing backslash.
std::string OwnFolder();

struct TChild {
  win::TUniqueHandle process;
  uint32_t pid = 0;
};
// Starts `command_line` (no window, no handles inherited). An empty TChild when it cannot start.
TChild StartChild(const std::wstring& command_line);

// A child process created suspended, as a kernel source meets a new process: before its first
// thread ran. Ended (terminated) when the object goes. pid 0 when it could not start.
struct TSuspendedChild {
  win::TUniqueHandle process, thread;
  uint32_t pid = 0;
  explicit TSuspendedChild(std::wstring command_line);
  ~TSuspendedChild();
  TSuspendedChild(const TSuspendedChild&) = delete;
  TSuspendedChild& operator=(const TSuspendedChild&) = delete;
};

struct TRunResult {
  int code = -1;  // -1: did not start or did not end within the time-out
  std::string out, err;
};
// Runs `command_line` with stdout and stderr captured, waiting at most `timeout_ms`.
TRunResult RunCaptured(const std::wstring& command_line, unsigned timeout_ms = 60000);

}  // namespace oskel::test
