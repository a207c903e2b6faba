// File events get their paths by opening the events' folder handles (open_by_handle_at). A
// system that refuses that call (a container's seccomp filter, as systemd-nspawn's is unless the
// call is allowed) blinds the file source to every path: the sensor must say so at its start, and
// must not say so where the call works. The real `oskel run` is started under a seccomp filter
// that refuses only that call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";
constexpr const char* kRefusedLine = "refuses to open files by handle";

// In the child before exec: open_by_handle_at fails with EPERM, every other call runs.
void RefuseOpenByHandle() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open_by_handle_at, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    _exit(126);
  }
}

// Runs the sensor on a fresh store in `dir` (the call refused or not) until its log shows the
// file source started, and returns the log.
std::string StartAndReadLog(const TempDir& dir, bool refuse) {
  const std::string db = dir.File("data.db"), log = dir.File("log.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (refuse) RefuseOpenByHandle();
    execl(kOskel.c_str(), kOskel.c_str(), "run", "--db", db.c_str(), "--log", log.c_str(),
          "--collector", "http://127.0.0.1:9/", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The process source's line comes after the file source has marked its file systems.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    text = ReadFile(log);
    if (text.find("process source: ") != std::string::npos &&
        (!refuse || text.find(kRefusedLine) != std::string::npos)) {
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return text + "\n(the sensor ended early)";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return ReadFile(log);
}

TEST(AppHandleRefused, TheStartSaysSoOnlyWhereOpeningByHandleIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the file source's fanotify group";
  const struct {
    bool refuse;
    bool line_expected;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string log = StartAndReadLog(dir, c.refuse);
    EXPECT_EQ(log.find(kRefusedLine) != std::string::npos, c.line_expected)
        << (c.refuse ? "refused" : "allowed") << "; the log:\n"
        << log;
  }
}

}  // namespace
