// The process identity helpers on Linux: /proc/PID/exe, real uid as token and SID, account names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "integration/deep_folder.h"
#include "linux/tools_unprivileged.h"
#include "support/test_support.h"
#include "tools/Utools.h"

namespace {

std::string SelfImage() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A child that has exited and been reaped: its id names no process.
pid_t GonePid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

}  // namespace

TEST(ToolsIdentity, ALiveProcessAndItsAccount) {
  const uint32_t self = static_cast<uint32_t>(getpid());
  EXPECT_EQ(Ttools::GetPathFromPID(self), SelfImage());
  EXPECT_EQ(Ttools::GetProcessUserToken(self), static_cast<uint32_t>(getuid()));
  const std::string sid = Ttools::GetProcessUserSID(self);
  EXPECT_EQ(sid, "S-1-22-1-" + std::to_string(getuid()));
  if (getuid() == 0) EXPECT_EQ(Ttools::GetUserNameFromSID(sid), "Unix User\\root");
  EXPECT_EQ(Ttools::GetProcessIntegrityLevel(static_cast<int32_t>(self)), "Unknown");
}

TEST(ToolsIdentity, ProcessesThatCannotBeOpenedGiveTheFailureValues) {
  // A zombie: exited, not yet reaped; its /proc entry is still there but its image is gone.
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  struct Case {
    const char* what;
    uint32_t pid;
  } cases[] = {
      {"gone", static_cast<uint32_t>(GonePid())},
      {"id 0", 0},
      {"a zombie", static_cast<uint32_t>(zombie)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ttools::GetPathFromPID(c.pid), "") << c.what;
    if (c.pid != static_cast<uint32_t>(zombie)) {  // a zombie still has its status (and uid)
      EXPECT_EQ(Ttools::GetProcessUserToken(c.pid), 0u) << c.what;
      EXPECT_EQ(Ttools::GetProcessUserSID(c.pid), "") << c.what;
    }
    EXPECT_EQ(Ttools::GetProcessIntegrityLevel(static_cast<int32_t>(c.pid)), "Unknown") << c.what;
  }
  EXPECT_EQ(Ttools::GetUserNameFromSID(Ttools::GetProcessUserSID(cases[0].pid)), "");
  waitpid(zombie, nullptr, 0);
  // A kernel thread has no image either.
  EXPECT_EQ(Ttools::GetPathFromPID(2), "");
}

// An image path the kernel will not give is an unknown fact (""), not an error that would cost
// the process's event.
TEST(ToolsIdentity, AnImageThatCannotBeReadIsUnknown) {
  // pid 1 runs as root; an unprivileged process may see it but not read its image link (EACCES).
  int code = oskel::test::RunUnprivileged([] {
    try {
      return Ttools::GetPathFromPID(1).empty() ? 0 : 1;
    } catch (...) {
      return 2;
    }
  });
  ASSERT_NE(code, -1) << "could not drop to the nobody account";
  EXPECT_EQ(code, 0) << "1: a path came back; 2: an error was raised";

  // An image deeper than the kernel names in one piece (ENAMETOOLONG), run by a relative name.
  oskel::test::TempDir dir;
  std::string deep;
  const int deep_fd = oskel::test::MakeDeepFolder(dir.path(), 4200, &deep);
  ASSERT_GE(deep_fd, 0);
  ASSERT_TRUE(oskel::test::CopyInto(std::filesystem::canonical("/bin/sleep"), deep_fd, "sleep"));
  const pid_t pid = fork();
  if (pid == 0) {
    if (fchdir(deep_fd) == 0) execl("./sleep", "./sleep", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the exec has happened the child runs this program, whose image is readable.
  std::string path = "?";
  for (int i = 0; i < 200 && !path.empty(); ++i) {
    usleep(10 * 1000);
    EXPECT_NO_THROW(path = Ttools::GetPathFromPID(static_cast<uint32_t>(pid)));
  }
  EXPECT_EQ(path, "");
  char link[64], buf[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  EXPECT_EQ(readlink(link, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << "the case is not the one it says";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(deep_fd);
  oskel::test::RemoveDeepFolder(dir.path());
}

TEST(ToolsIdentity, AccountNamesOfUnixSids) {
  struct Case {
    const char* sid;
    const char* name;
  } cases[] = {
      {"S-1-22-1-0", "Unix User\\root"},
      {"S-1-22-2-0", "Unix Group\\root"},
      {"S-1-22-1-65534", "Unix User\\nobody"},
      {"S-1-22-1-4000000000", ""},  // well formed, no such account
      {"S-1-5-18", ""},             // a Windows SID names nobody here
      {"", ""},
      {"S-1-22-1-", ""},
      {"S-1-22-1-12x", ""},
      {"S-1-22-1--1", ""},
      {"S-1-22-1-+5", ""},
      {"S-1-22-1-99999999999", ""},  // beyond 32 bits
      {"S-1-22-3-0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Ttools::GetUserNameFromSID(c.sid), c.name) << c.sid;
}

TEST(ToolsIdentity, HostName) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(Ttools::GetLocalHostName(), name);
}
