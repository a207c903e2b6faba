// The Windows process source: starting it (a real-time ETW session), the kernel-to-DOS path
// mapping of image names, and what it reads from a running process.
#include <gtest/gtest.h>

#include "tools/windows.h"
// After the gateway:
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "filter/cbprocess.h"
#include "filter/kit.h"
#include "filter/windows/process_facts_windows.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::test::EqualIgnoringCase;
using oskel::test::RunningUnderWine;
namespace win = oskel::win;

// The message StartFilter of a fresh component throws; "" when it started.
std::string StartFailure() {
  // Only the creation handler is needed for the start to go ahead; the *.* rule gives the source a
  // process name to filter on.
  TcbfCBProcess process;
  process.OnProcessCreation = [](TcbfCBProcess*, uint32_t, uint32_t, uint32_t, uint32_t,
                                 const std::string&, const std::string&, bool, const std::string&,
                                 int32_t&) {};
  process.Initialize("{00000000-0000-0000-0000-000000000001}");
  process.AddFilteredProcessByName("*.*", false);
  try {
    process.StartFilter(5000);
  } catch (const ECBFilter& e) {
    // A failed start must leave the component inactive, so it can be started again.
    EXPECT_FALSE(process.Active());
    return e.what();
  }
  return "";
}

TEST(EtwProcessSource, UnderWineStartFailsWithOneLineAndLeavesNothingBehind) {
  if (!RunningUnderWine()) {
    GTEST_SKIP() << "on Windows the session starts (with administrator rights): see "
                    "RealSessionReportsAChildWithItsCreatorAndCommandLine";
  }
  const std::string first = StartFailure();
  EXPECT_NE(first.find("process source: "), std::string::npos) << first;
  EXPECT_NE(first.find("OpenTraceW"), std::string::npos) << first;
  EXPECT_NE(first.find("wine"), std::string::npos) << first;
  EXPECT_EQ(first.find('\n'), std::string::npos) << first;

  // A second start finds no session or thread of the first in its way, and fails alike.
  const int threads_before = oskel::test::OwnThreadCount();
  const std::string second = StartFailure();
  EXPECT_EQ(second, first);
  // Equal thread counts show that the failed start stopped every thread it had started.
  EXPECT_EQ(oskel::test::OwnThreadCount(), threads_before) << "a failed start left a thread running";
}

TEST(EtwProcessSource, SystemDriveDevicePathMapsBackToItsDrive) {
  wchar_t windir[MAX_PATH] = {};
  ASSERT_GT(::GetWindowsDirectoryW(windir, MAX_PATH), 2u);
  const std::wstring drive(windir, 2);  // "C:"
  wchar_t device[1024] = {};
  ASSERT_NE(::QueryDosDeviceW(drive.c_str(), device, 1024), 0u);
  const std::string dir = win::WideToUtf8(windir + 2);  // "\windows"

  win::TDevicePaths paths;
  const std::string nt = win::WideToUtf8(device) + dir + "\\notepad.exe";
  // With the default constructor, the table comes from the system's own drives.
  EXPECT_EQ(paths.ToDosPath(nt), win::WideToUtf8(drive) + dir + "\\notepad.exe") << nt;
}

TEST(EtwProcessSource, DevicePathsFollowTheTable) {
  const win::TDevicePaths::TTable table = {{"\\Device\\HarddiskVolume1", "C:"},
                                           {"\\Device\\HarddiskVolume10", "E:"},
                                           {"\\Device\\CdRom0", "D:"}};
  // The loader returns a fixed table, so the mapping rules can be checked without real devices.
  win::TDevicePaths paths([&] { return table; });
  struct RCase {
    const char* nt;
    const char* dos;
  };
  const RCase cases[] = {
      {"\\Device\\HarddiskVolume1\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe"},
      {"\\Device\\HarddiskVolume10\\tools\\a.exe", "E:\\tools\\a.exe"},  // not C: + "0\..."
      {"\\device\\harddiskvolume1\\x.exe", "C:\\x.exe"},                 // case ignored
      {"\\Device\\CdRom0", "D:"},
      {"\\Device\\Mup\\server\\share\\tool.exe", "\\\\server\\share\\tool.exe"},
      {"\\??\\C:\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe"},
      {"\\\\?\\C:\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe"},
      {"\\Device\\HarddiskVolume2\\x.exe", "\\Device\\HarddiskVolume2\\x.exe"},  // unmapped
      {"C:\\already\\dos.exe", "C:\\already\\dos.exe"},
  };
  for (const RCase& c : cases) EXPECT_EQ(paths.ToDosPath(c.nt), c.dos) << c.nt;
}

TEST(EtwProcessSource, ADriveMountedLaterMapsAfterOneReload) {
  int calls = 0;
  win::TDevicePaths paths([&] {
    ++calls;
    win::TDevicePaths::TTable t = {{"\\Device\\HarddiskVolume1", "C:"}};
    if (calls > 1) t.push_back({"\\Device\\HarddiskVolume7", "F:"});
    return t;
  });
  // The constructor loads the table once.
  EXPECT_EQ(paths.Loads(), 1);
  EXPECT_EQ(paths.ToDosPath("\\Device\\HarddiskVolume1\\a.exe"), "C:\\a.exe");
  EXPECT_EQ(paths.Loads(), 1) << "a mapped path must not reload the table";
  EXPECT_EQ(paths.ToDosPath("\\Device\\HarddiskVolume7\\b.exe"), "F:\\b.exe");
  EXPECT_EQ(paths.Loads(), 2);
  // A device that never maps does not reload at every event.
  for (int i = 0; i < 100; ++i) paths.ToDosPath("\\Device\\Nowhere\\c.exe");
  // A device that stays unmapped may cause at most one more load over 100 lookups, not one load
  // per lookup.
  EXPECT_LE(paths.Loads(), 3);
}


TEST(EtwProcessSource, ReadsTheCommandLineAndImageOfARunningChild) {
  // Double spaces inside quotes and non-ASCII characters check that the command line comes back
  // exactly, converted to UTF-8.
  const std::wstring line = L"cmd.exe /c exit 3 \"two  spaces\" \u00e9t\u00e9 \u65e5\u672c";
  // The child is kept suspended, so it is still alive while the reads below run.
  oskel::test::TSuspendedChild child(line);
  ASSERT_TRUE(child.process) << "cannot start cmd.exe";
  EXPECT_EQ(win::ReadProcessCommandLine(child.pid), win::WideToUtf8(line));
  // The fallback for systems without the query class reads the same from the PEB.
  EXPECT_EQ(win::ReadProcessCommandLineFromPeb(child.pid), win::WideToUtf8(line));

  const std::string image = win::ReadProcessImagePath(child.pid);
  ASSERT_GE(image.size(), 8u);
  EXPECT_TRUE(EqualIgnoringCase(image.substr(image.size() - 8), "\\cmd.exe")) << image;
  // The second character is ':', so the image path comes back as a DOS path, not a device path.
  EXPECT_EQ(image[1], ':') << "a DOS path: " << image;

  bool listed = false, self = false;
  // The list must contain the child, with this process as its parent, and this process itself,
  // each with a matching image path.
  for (const RLiveProcess& p : win::ListLiveProcesses()) {
    if (p.ProcessId == child.pid) {
      listed = true;
      EXPECT_EQ(p.ParentProcessId, ::GetCurrentProcessId());
      EXPECT_TRUE(EqualIgnoringCase(p.ImageFileName, image)) << p.ImageFileName;
    }
    if (p.ProcessId == ::GetCurrentProcessId()) {
      self = true;
      EXPECT_TRUE(EqualIgnoringCase(p.ImageFileName, oskel::test::OwnExePath())) << p.ImageFileName;
    }
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(self);
}

TEST(EtwProcessSource, AProcessThatIsGoneHasNoCommandLine) {
  uint32_t pid = 0;
  {
    // Leaving the scope ends the child, so only its pid is left.
    oskel::test::TSuspendedChild child(L"cmd.exe /c exit 0");
    ASSERT_TRUE(child.process);
    pid = child.pid;
  }
  // Other processes (the console host, wine's own) may hold it open a moment longer.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // The process counts as gone once it can no longer be opened; the loop tries for about ten
    // seconds at 100 ms intervals.
    gone = !win::TUniqueHandle(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!gone) ::Sleep(100);
  }
  if (!gone) GTEST_SKIP() << "another process still holds the ended child open";
  // All three readers give "" for a process id that no longer opens.
  EXPECT_EQ(win::ReadProcessCommandLine(pid), "");
  EXPECT_EQ(win::ReadProcessCommandLineFromPeb(pid), "");
  EXPECT_EQ(win::ReadProcessImagePath(pid), "");
}

TEST(EtwProcessSource, RealSessionReportsAChildWithItsCreatorAndCommandLine) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "wine has no real-time ETW sessions (OpenTraceW fails): the real source "
                    "only runs on Windows";
  }
  std::mutex mu;
  std::condition_variable cv;
  uint32_t created = 0, creator = 0, ended = 0;
  std::string command, image;
  TcbfCBProcess process;
  process.OnProcessCreation = [&](TcbfCBProcess*, uint32_t pid, uint32_t, uint32_t creating,
                                  uint32_t, const std::string&, const std::string& img, bool,
                                  const std::string& cmd, int32_t&) {
    std::lock_guard<std::mutex> g(mu);
    // Only the marked child is recorded, so other cmd.exe processes starting on the system are
    // ignored.
    if (cmd.find("oskel-etw-marker") == std::string::npos) return;
    created = pid, creator = creating, command = cmd, image = img;
    cv.notify_all();
  };
  process.OnProcessTermination = [&](TcbfCBProcess*, uint32_t pid, const std::string&, int32_t&) {
    std::lock_guard<std::mutex> g(mu);
    // Only the termination of the recorded child sets ended; every call still wakes the waiter,
    // which checks its predicate again.
    if (pid == created) ended = pid;
    cv.notify_all();
  };
  process.Initialize("{00000000-0000-0000-0000-000000000001}");
  process.Config("FilterOwnRequests=true");  // the child is ours
  process.AddFilteredProcessByName("cmd.exe", false);
  try {
    process.StartFilter(5000);
  } catch (const ECBFilter& e) {
    GTEST_SKIP() << "the ETW session cannot start here (administrator rights?): " << e.what();
  }
  const std::wstring line = L"cmd.exe /c ping -n 2 127.0.0.1 >nul & rem oskel-etw-marker";
  oskel::test::TChild child = oskel::test::StartChild(line);
  ASSERT_TRUE(child.process);
  std::unique_lock<std::mutex> lock(mu);
  // The lock is released while waiting and held again whenever the predicate checks the fields the
  // handler writes.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return created != 0; }));
  EXPECT_EQ(created, child.pid);
  EXPECT_EQ(creator, ::GetCurrentProcessId());
  EXPECT_EQ(command, win::WideToUtf8(line));
  // The image comes back as a DOS path, with ':' as its second character.
  EXPECT_EQ(image[1], ':') << image;
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended != 0; }));
}

}  // namespace
