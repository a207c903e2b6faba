// The Windows file source: starting it (a real-time ETW session on Microsoft-Windows-Kernel-File),
// its failure where no session can run, and the drive table it maps the kernel's paths with.
#include <gtest/gtest.h>

#include "tools/windows.h"
// After the gateway:
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/cbmonitor.h"
#include "filter/kit.h"
#include "filter/windows/etw_file_tracker.h"
#include "filter/windows/process_facts_windows.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::test::RunningUnderWine;
namespace win = oskel::win;

// The message StartFilter of a fresh component with every operation watched throws; "" when it
// started (the component is then stopped again).
std::string StartFailure() {
  // Only the write handler is set, but the rule asks for every operation, so the start needs the
  // full file session.
  TcbfCBMonitor monitor;
  monitor.OnNotifyWriteFile = [](TcbfCBMonitor*, const std::string&, int64_t, int32_t, int32_t,
                                 int32_t, int32_t, int32_t&) {};
  monitor.Initialize("{00000000-0000-0000-0000-000000000001}");
  monitor.AddFilterRule("*.*", FS_NE_ALL);
  try {
    // On success the component stays active, and its destructor at the end of this function is
    // what stops it.
    monitor.StartFilter();
  } catch (const ECBFilter& e) {
    // A failed start must leave the component inactive, so it can be started again.
    EXPECT_FALSE(monitor.Active());
    return e.what();
  }
  EXPECT_TRUE(monitor.Active());
  return "";
}

TEST(EtwFileSource, UnderWineStartFailsWithOneLineAndLeavesNothingBehind) {
  if (!RunningUnderWine()) {
    GTEST_SKIP() << "on Windows the session starts (with administrator rights): see "
                    "RealSessionReportsWritesCreationsAndDeletions";
  }
  // The timing is only reported as a test property; nothing asserts on it.
  const auto started = std::chrono::steady_clock::now();
  const std::string first = StartFailure();
  EXPECT_NE(first.find("file filter: "), std::string::npos) << first;
  EXPECT_NE(first.find("OpenTraceW"), std::string::npos) << first;
  EXPECT_NE(first.find("wine has no real-time ETW sessions"), std::string::npos) << first;
  // The message must fit on one line.
  EXPECT_EQ(first.find('\n'), std::string::npos) << first;

  // A second start finds no session or thread of the first in its way, and fails alike.
  const int threads_before = oskel::test::OwnThreadCount();
  const std::string second = StartFailure();
  EXPECT_EQ(second, first);
  // Equal thread counts show that the failed start's worker threads were all gone by the time it
  // threw.
  EXPECT_EQ(oskel::test::OwnThreadCount(), threads_before) << "a failed start left a thread running";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  RecordProperty("message", first);
  RecordProperty("two_failed_starts_ms", static_cast<int>(ms));
}

TEST(EtwFileSource, TheSystemDriveTableMapsTheWindowsFolder) {
  wchar_t windir[MAX_PATH] = {};
  ASSERT_GT(::GetWindowsDirectoryW(windir, MAX_PATH), 2u);
  // The first two characters of the Windows folder are the drive letter and its colon.
  const std::wstring drive(windir, 2);  // "C:"
  wchar_t device[1024] = {};
  // QueryDosDeviceW gives the kernel device name behind the drive, which is the form ETW reports
  // paths in.
  ASSERT_NE(::QueryDosDeviceW(drive.c_str(), device, 1024), 0u);
  const std::string dir = win::WideToUtf8(windir + 2);  // "\windows"

  const TEtwDeviceTable table = win::TDevicePaths::SystemTable();
  const std::string nt = win::WideToUtf8(device) + dir + "\\notepad.exe";
  // The table maps the device prefix back to the drive and keeps the rest of the path, giving the
  // DOS path.
  EXPECT_EQ(EtwDrivePath(table, nt), win::WideToUtf8(drive) + dir + "\\notepad.exe") << nt;
}

// What the component reported, from its dispatcher thread.
struct TSeen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;

  void Add(std::string line) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::move(line));
    changed.notify_all();
  }
  // True as soon as the line is found anywhere in lines, and false after 15 seconds without it.
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> g(mu);
    return changed.wait_for(g, std::chrono::seconds(15), [&] {
      for (const std::string& l : lines) {
        if (l == line) return true;
      }
      return false;
    });
  }
};

TEST(EtwFileSource, RealSessionReportsWritesCreationsAndDeletions) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "wine has no real-time ETW sessions (OpenTraceW fails): the source's start "
                    "failure is checked by UnderWineStartFailsWithOneLineAndLeavesNothingBehind";
  }
  TSeen seen;
  TcbfCBMonitor monitor;
  monitor.OnNotifyWriteFile = [&](TcbfCBMonitor* m, const std::string& name, int64_t position,
                                  int32_t, int32_t, int32_t, int32_t, int32_t&) {
    seen.Add("write " + name + " @" + std::to_string(position) + " by " +
             std::to_string(m->GetOriginatorProcessId()));
  };
  monitor.OnNotifyCreateFile = [&](TcbfCBMonitor*, const std::string& name, int32_t, int32_t,
                                   int32_t, int32_t, int32_t, int32_t,
                                   int32_t&) { seen.Add("create " + name); };
  monitor.OnNotifyDeleteFile = [&](TcbfCBMonitor*, const std::string& name, int32_t&) {
    seen.Add("delete " + name);
  };
  monitor.Initialize("{00000000-0000-0000-0000-000000000001}");
  try {
    monitor.StartFilter();
    // The rule is added after StartFilter, so rules reach a source that is already running; the
    // unusual extension keeps other programs' files out.
    monitor.AddFilterRule("*.oskel-etw-test", FS_NE_CREATE | FS_NE_WRITE | FS_NE_DELETE);
  } catch (const ECBFilter& e) {
    GTEST_SKIP() << "the file source cannot start here: " << e.what();
  }
  // A child writes the file: the sensor's own operations are never reported.
  wchar_t temp[MAX_PATH] = {};
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring path = std::wstring(temp) + L"etw-file-source.oskel-etw-test";
  oskel::test::TRunResult run = oskel::test::RunCaptured(L"cmd.exe /c \"echo hello> \"" + path +
                                                         L"\" && del \"" + path + L"\"\"");
  ASSERT_EQ(run.code, 0) << run.err;
  wchar_t full[MAX_PATH] = {};
  // GetTempPathW may return short 8.3 components, and the expected name uses the long form.
  ASSERT_GT(::GetLongPathNameW(temp, full, MAX_PATH), 0u);
  const std::string name = win::WideToUtf8(full) + "etw-file-source.oskel-etw-test";
  EXPECT_TRUE(seen.WaitFor("create " + name));
  EXPECT_TRUE(seen.WaitFor("delete " + name));
  // The dispatcher thread may still add lines, so the vector is read under its mutex.
  std::lock_guard<std::mutex> g(seen.mu);
  bool wrote_at_zero = false;
  for (const std::string& l : seen.lines) {
    // rfind at position 0 is a prefix test: any write at offset 0 by any originator matches.
    if (l.rfind("write " + name + " @0 by ", 0) == 0) wrote_at_zero = true;
  }
  EXPECT_TRUE(wrote_at_zero);
}

}  // namespace
