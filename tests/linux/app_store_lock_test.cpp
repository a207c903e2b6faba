// One sensor per store: a second `oskel run` on a store in use is refused with a line naming the
// running one, and leaves the first one's journal, rows and deliveries alone; `status`, `init` and
// `replay` still work beside it. Before, the second sensor took over the first one's journal and
// both stored and posted every event.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "linux/upload_support.h"
#include "support/test_support.h"

namespace {

using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

// Runs `args` to its end; its exit code, its output in `out`.
int RunToEnd(const std::vector<std::string>& args, const std::string& out) {
  TChildProcess child(args, out);
  if (!child.started()) return -1;
  // A command that does not end within 20 s is stopped (and so fails the checks below).
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(child.pid(), &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;  // the object's Stop ends it otherwise
}

TEST(AppStoreLock, ASecondSensorOnTheSameStoreIsRefusedAndTheToolsStillWork) {
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  TempDir dir;
  const std::string db = dir.File("data.db");
  WriteSensorConfig(dir, dir.File("log.txt"));
  TChildProcess first({kOskel, "run", "--config", dir.File("oskel.conf"), "--db", db},
                      dir.File("first.out"));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(db + "-lock") == std::to_string(first.pid()) + "\n"; },
                      std::chrono::seconds(10)))
      << ReadFile(dir.File("first.out"));

  const int second = RunToEnd({kOskel, "run", "--config", dir.File("oskel.conf"), "--db", db},
                              dir.File("second.out"));
  EXPECT_EQ(second, 1);
  const std::string said = ReadFile(dir.File("second.out"));
  EXPECT_NE(said.find("in use by process " + std::to_string(first.pid())), std::string::npos)
      << said;
  EXPECT_EQ(ReadFile(db + "-lock"), std::to_string(first.pid()) + "\n") << "the lock kept its holder";

  EXPECT_EQ(RunToEnd({kOskel, "init", "--db", db}, dir.File("init.out")), 0)
      << ReadFile(dir.File("init.out"));
  EXPECT_EQ(RunToEnd({kOskel, "status", "--db", db}, dir.File("status.out")), 0)
      << ReadFile(dir.File("status.out"));
  WriteFile(dir.File("empty.jsonl"), "");
  EXPECT_EQ(RunToEnd({kOskel, "replay", dir.File("empty.jsonl"), "--config", dir.File("oskel.conf"),
                      "--db", db},
                     dir.File("replay.out")),
            0)
      << ReadFile(dir.File("replay.out"));

  EXPECT_EQ(first.Stop(), 0) << ReadFile(dir.File("first.out"));
  // Once the first is gone (killed too: the lock goes with its process) a sensor starts again.
  TChildProcess third({kOskel, "run", "--config", dir.File("oskel.conf"), "--db", db},
                      dir.File("third.out"));
  ASSERT_TRUE(third.started());
  EXPECT_TRUE(WaitFor([&] { return ReadFile(db + "-lock") == std::to_string(third.pid()) + "\n"; },
                      std::chrono::seconds(10)))
      << ReadFile(dir.File("third.out"));
  third.Kill();
  TChildProcess fourth({kOskel, "run", "--config", dir.File("oskel.conf"), "--db", db},
                       dir.File("fourth.out"));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(db + "-lock") == std::to_string(fourth.pid()) + "\n"; },
                      std::chrono::seconds(10)))
      << ReadFile(dir.File("fourth.out"));
  EXPECT_EQ(fourth.Stop(), 0);
}

}  // namespace
