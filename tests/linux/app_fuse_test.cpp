// A user mounts a FUSE file system over the folder of a file whose row waits to be described, and
// the file system holds every request of the sensor's process (a local user's file system can do
// that): the pass completes that row as unreadable and goes on with the next, and the sensor still
// stops within 3 s. Before, the pass walked the path into the FUSE file system and waited there
// for good: no file row was completed any more. Needs root, to mount.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "linux/upload_support.h"
#include "support/stall_fs.h"
#include "support/test_support.h"
#include "unit/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

TEST(AppFuse, AFileSystemMountedOverAFilesFolderNeverHoldsThePass) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the test mounts a FUSE file system";
#ifndef OSKEL_TEST_FUSE
  GTEST_SKIP() << "libfuse3 was not found when the tests were built (package libfuse3-dev)";
#else
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "this machine has no /dev/fuse";
  TempDir dir;
  const std::string db = dir.File("data.db");
  const std::string folder = fs::canonical(dir.path()).string() + "/hidden";
  fs::create_directory(folder);
  const std::string hidden = folder + "/run.sh",
                    plain = fs::canonical(dir.path()).string() + "/plain.txt";
  WriteFile(hidden, "#!/bin/sh\necho hi\n");
  WriteFile(plain, "abc");
  // Two rows waiting for their file facts: the file under the folder first, then another.
  for (const std::string& path : {hidden, plain}) {
    SaveRow(db,
            "{\"alert_time\":\"2024-05-01 13:07:09\",\"fields\":{\"file_path\":\"" + path + "\"}}",
            "no");
  }
  const std::string conf = WriteSensorConfig(dir, dir.File("log.txt"));
  TChildProcess sensor({kOskel, "run", "--config", conf, "--db", db}, dir.File("sensor.out"));
  ASSERT_TRUE(sensor.started());
  // Mounted before the first pass, which waits a second after the start.
  TStallFs stall(folder, "/bin/sh", sensor.pid(), dir.File("fuse.out"));
  if (!stall.mounted()) GTEST_SKIP() << "the FUSE file system could not be mounted here";

  // The row stored first for the file (the store writes its path with "/" escaped as "\/").
  const auto row_of = [&](const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    RawDb store(db);
    std::vector<std::string> d =
        store.Column("SELECT full_data || ' ' || data FROM Logs WHERE data LIKE '%" + name +
                     "%' ORDER BY rowid LIMIT 1");
    return d.empty() ? std::string() : d.front();
  };
  EXPECT_TRUE(
      WaitFor([&] { return row_of(plain).rfind("yes ", 0) == 0; }, std::chrono::seconds(20)))
      << "the row after the one under the FUSE mount was not described: " << row_of(plain) << "\n"
      << ReadFile(dir.File("sensor.out"));
  EXPECT_EQ(row_of(hidden).rfind("yes ", 0), 0u) << row_of(hidden);
  // Unreadable, as a file the sensor may not read: no facts, and the log says why.
  EXPECT_EQ(row_of(hidden).find("md5_hash"), std::string::npos) << row_of(hidden);
  EXPECT_NE(ReadFile(dir.File("log.txt")).find("is on a FUSE file system"), std::string::npos)
      << ReadFile(dir.File("log.txt"));
  EXPECT_NE(row_of(plain).find("900150983CD24FB0D6963F7D28E17F72"), std::string::npos)
      << row_of(plain);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(sensor.Stop(), 0) << ReadFile(dir.File("sensor.out"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
#endif
}

}  // namespace
