// `oskel status` says when what the sensor last wrote about itself (`<db>-status`) is older than
// three upload intervals: its sensor is gone or cannot write beside its store (a read-only file
// system). Before, a frozen file went on showing "lost 0" as if it were current.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "linux/upload_support.h"
#include "support/test_support.h"

namespace {

using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

TEST(AppStatusStale, AStatusFileOlderThanThreeUploadIntervalsIsSaidStale) {
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  struct Case {
    long age_s;
    bool stale;
  } cases[] = {{5, false}, {3600, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = dir.File("data.db");
    SaveMarkers(db);
    WriteFile(db + "-status", "as of: 2026-01-01 00:00:00\nlost 0\n");
    // tick_ms 1000: an upload every 4 s, stale after 12 s.
    WriteFile(dir.File("oskel.conf"), "tick_ms = 1000\nlog = " + dir.File("log.txt") + "\n");
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= c.age_s;
    times[1] = times[0];
    ASSERT_EQ(utimes((db + "-status").c_str(), times), 0);
    TChildProcess status({kOskel, "status", "--config", dir.File("oskel.conf"), "--db", db},
                         dir.File("status.out"));
    ASSERT_TRUE(status.started());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.File("status.out")).find("Config") !=
                                     std::string::npos; },
                        std::chrono::seconds(20)));
    const std::string said = ReadFile(dir.File("status.out"));
    EXPECT_NE(said.find("lost 0"), std::string::npos) << said;
    EXPECT_EQ(said.find("stale: not rewritten for") != std::string::npos, c.stale) << said;
  }
}

}  // namespace
