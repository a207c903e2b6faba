// Signals to the real `oskel run`: none ends it without a line. SIGPIPE and the ones a daemon has
// no use for are ignored (with a line where the sensor can take them), SIGHUP makes it write its
// next line to a log file made afresh at the log's path (what log rotation relies on), SIGXCPU
// and SIGTERM stop it cleanly with a line. Before, each of SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2 and
// SIGALRM ended the sensor at once and silently.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "linux/upload_support.h"
#include "support/test_support.h"

namespace {

using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

struct RSignalCase {
  int signal;
  const char* line;  // the log line it gives ("" for none)
  bool stops;
};

const RSignalCase kSignalCases[] = {
    {SIGPIPE, "", false},
    {SIGXFSZ, "", false},
    {SIGHUP, "SIGHUP: the log is reopened at", false},
    {SIGUSR1, "SIGUSR1 ignored", false},
    {SIGUSR2, "SIGUSR2 ignored", false},
    {SIGALRM, "SIGALRM ignored", false},
    {SIGVTALRM, "SIGVTALRM ignored", false},
    {SIGPROF, "SIGPROF ignored", false},
    {SIGPWR, "SIGPWR ignored", false},
    {SIGSTKFLT, "SIGSTKFLT ignored", false},
    {SIGRTMIN + 3, "SIGRTMIN+3 ignored", false},
    {SIGXCPU, "stopping: SIGXCPU", true},
};

// Whether `pid`, a child, still runs.
bool Running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

TEST(AppSignals, NoSignalEndsTheSensorWithoutALine) {
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  for (const RSignalCase& c : kSignalCases) {
    SCOPED_TRACE(strsignal(c.signal));
    TempDir dir;
    const std::string db = dir.File("data.db");
    const std::string log = dir.File("log.txt");
    TChildProcess sensor({kOskel, "run", "--config", WriteSensorConfig(dir, log), "--db", db},
                         dir.File("sensor.out"));
    ASSERT_TRUE(sensor.started());
    // The store's lock names the sensor once its signals are taken care of.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(db + "-lock") == std::to_string(sensor.pid()) + "\n"; },
                        std::chrono::seconds(10)))
        << ReadFile(dir.File("sensor.out"));
    if (c.signal == SIGHUP) ASSERT_EQ(std::rename(log.c_str(), (log + ".rotated").c_str()), 0);
    ASSERT_EQ(kill(sensor.pid(), c.signal), 0);
    if (*c.line != '\0') {
      EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find(c.line) != std::string::npos; },
                          std::chrono::seconds(5)))
          << ReadFile(log) << ReadFile(dir.File("sensor.out"));
    }
    if (c.stops) {
      EXPECT_TRUE(WaitFor([&] { return !Running(sensor.pid()); }, std::chrono::seconds(3)));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Running(sensor.pid())) << "ended by the signal\n" << ReadFile(dir.File("sensor.out"));
    EXPECT_EQ(sensor.Stop(), 0) << ReadFile(dir.File("sensor.out"));
    EXPECT_NE(ReadFile(log).find("stopping: SIGTERM"), std::string::npos) << ReadFile(log);
    EXPECT_NE(ReadFile(log).find("stopped: "), std::string::npos) << "the stop line with its counts";
  }
}

}  // namespace
