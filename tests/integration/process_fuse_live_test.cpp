// A program run from a FUSE file system whose server holds every request of the sensor's process
// (a local user's file system can do that): the sensor never waits on it. Its Create row names
// the program with digests that say it was not read, and the processes that follow are still
// stored. Before, the reader thread asked the file system for the image's real path and waited
// for good: no process was stored any more. On each kernel source; needs root to mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "integration/process_live_support.h"
#include "support/stall_fs.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using oskel::test::Field;
using oskel::test::TFields;

class ProcessFuseLive : public oskel::test::ProcessSourcesLive {};

TEST_F(ProcessFuseLive, AProgramOnAFileSystemThatHoldsTheSensorNeverStopsIt) {
  SKIP_WITHOUT_ROOT_FOR_SOURCES();
#ifndef OSKEL_TEST_FUSE
  GTEST_SKIP() << "libfuse3 was not found when the tests were built (package libfuse3-dev)";
#else
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "this machine has no /dev/fuse";
  for (const oskel::test::RSource& source : oskel::test::kSources) {
    SCOPED_TRACE(source.name);
    StartOn(source);
    if (IsSkipped() || HasFatalFailure()) return;
    oskel::test::TempDir dir;
    const std::string mount_point = fs::canonical(dir.path()).string() + "/mnt";
    fs::create_directory(mount_point);
    oskel::test::TStallFs stall(mount_point, fs::canonical("/bin/sleep").string(), getpid(),
                                dir.File("fuse.out"));
    if (!stall.mounted()) GTEST_SKIP() << "the FUSE file system could not be mounted here";

    const std::string prog = mount_point + "/prog";
    pid_t held = oskel::test::Spawn({prog, "0.5"});
    ASSERT_GT(held, 0);
    oskel::test::Reap(held);
    // Then ordinary programs, which must still be stored.
    const std::string marker = "oskel-after-fuse-" + std::to_string(getpid());
    for (int i = 0; i < 3; ++i) {
      oskel::test::Reap(oskel::test::Spawn({"/bin/sh", "-c", "sleep 0.3", marker}));
    }

    TFields fuse_row, after_row;
    oskel::test::WaitUntil(
        [&] {
          for (const oskel::test::RStoredRow& r : store_->Rows()) {
            if (r.name != "Create Process") continue;
            TFields f = oskel::test::FieldsOf(r.data);
            if (Field(f, "image_path") == prog) fuse_row = f;
            if (Field(f, "command_line").find(marker) != std::string::npos) after_row = f;
          }
          return !fuse_row.empty() && !after_row.empty();
        },
        15);
    ASSERT_FALSE(after_row.empty()) << "no process was stored after the one run from FUSE";
    ASSERT_FALSE(fuse_row.empty()) << "no Create row for " << prog;
    EXPECT_EQ(Field(fuse_row, "command_line"), prog + " 0.5");
    EXPECT_EQ(Field(fuse_row, "exe"), "prog");
    // Not read: the failure values, never another file's digests.
    EXPECT_EQ(Field(fuse_row, "md5_hash"), "No hash");
    EXPECT_EQ(Field(fuse_row, "sha256_hash"), "");
  }
#endif
}

}  // namespace
