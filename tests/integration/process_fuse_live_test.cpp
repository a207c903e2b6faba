// A program run from a FUSE file system whose server holds every request of the sensor's process
// (a local user's file system can do that): the sensor never waits on it. Its Create row names
// the program with digests that say it was not read, and the processes that follow are still
// stored. Before, the reader thread asked the file system for the image's real path and waited
// for good: no process was stored any more. eBPF only (the kernel names the file system with the
// exec); needs root to mount.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "integration/process_live_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using oskel::test::Field;
using oskel::test::TFields;

class ProcessFuseLive : public oskel::test::ProcessSourcesLive {};

#ifdef OSKEL_TEST_FUSE
// The one-file FUSE server mounted at `mount_point`, holding what process `hold` asks; gone (and
// its held requests failed by the kernel) when this goes.
class TStallFs {
 public:
  TStallFs(const std::string& mount_point, const std::string& content, pid_t hold)
      : mount_point_(mount_point) {
    pid_ = oskel::test::Spawn({OSKEL_TEST_FUSE, mount_point, content, std::to_string(hold)});
    for (int i = 0; i < 100 && !mounted(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TStallFs() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      oskel::test::Reap(pid_);
    }
    ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  // Whether the file system is mounted: read from the mount table, since this process never has
  // an answer from the server itself.
  bool mounted() const {
    const std::string table = oskel::test::ReadFile("/proc/self/mountinfo");
    return table.find(" " + mount_point_ + " ") != std::string::npos;
  }

 private:
  std::string mount_point_;
  pid_t pid_ = -1;
};
#endif

TEST_F(ProcessFuseLive, AProgramOnAFileSystemThatHoldsTheSensorNeverStopsIt) {
  SKIP_WITHOUT_ROOT_FOR_SOURCES();
#ifndef OSKEL_TEST_FUSE
  GTEST_SKIP() << "libfuse3 was not found when the tests were built (package libfuse3-dev)";
#else
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "this machine has no /dev/fuse";
  StartOn(oskel::test::kSources[1]);  // eBPF
  if (IsSkipped() || HasFatalFailure()) return;
  oskel::test::TempDir dir;
  const std::string mount_point = fs::canonical(dir.path()).string() + "/mnt";
  fs::create_directory(mount_point);
  TStallFs stall(mount_point, fs::canonical("/bin/sleep").string(), getpid());
  if (!stall.mounted()) GTEST_SKIP() << "the FUSE file system could not be mounted here";

  const std::string prog = mount_point + "/prog";
  pid_t held = oskel::test::Spawn({prog, "0.1"});
  ASSERT_GT(held, 0);
  oskel::test::Reap(held);
  // Then ordinary programs, which must still be stored.
  const std::string marker = "oskel-after-fuse-" + std::to_string(getpid());
  for (int i = 0; i < 3; ++i) oskel::test::Reap(oskel::test::Spawn({"/bin/true", marker}));

  TFields fuse_row, after_row;
  oskel::test::WaitUntil(
      [&] {
        for (const oskel::test::RStoredRow& r : store_->Rows()) {
          if (r.name != "Create Process") continue;
          TFields f = oskel::test::FieldsOf(r.data);
          if (Field(f, "image_path") == prog) fuse_row = f;
          if (Field(f, "command_line") == "/bin/true " + marker) after_row = f;
        }
        return !fuse_row.empty() && !after_row.empty();
      },
      15);
  ASSERT_FALSE(after_row.empty()) << "no process was stored after the one run from FUSE";
  ASSERT_FALSE(fuse_row.empty()) << "no Create row for " << prog;
  EXPECT_EQ(Field(fuse_row, "command_line"), prog + " 0.1");
  EXPECT_EQ(Field(fuse_row, "exe"), "prog");
  // Not read: the failure values, never another file's digests.
  EXPECT_EQ(Field(fuse_row, "md5_hash"), "No hash");
  EXPECT_EQ(Field(fuse_row, "sha256_hash"), "");
#endif
}

}  // namespace
