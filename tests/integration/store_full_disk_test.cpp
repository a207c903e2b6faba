// The store on a full disk (root: a 1 MiB tmpfs of our own): rows that cannot be written are
// counted and reported in a line, the sensor goes on, and storing resumes by itself once there is
// room again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "unit/store_fixture.h"

namespace {

class TSmallDisk {
 public:
  explicit TSmallDisk(const std::string& at) : at_(at) {
    mounted_ = ::mount("oskel-test", at.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~TSmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system at `path` until it is full.
void Fill(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, 'f');
  while (out.write(block.data(), block.size())) {
  }
}

TEST(StoreFullDisk, RowsThatDoNotFitAreCountedAndLoggedAndStoringResumes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs to fill";
  oskel::test::TempDir dir, disk_dir;
  TSmallDisk disk(disk_dir.path());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  oskel::ConfigureLog({dir.File("log.txt"), 0, 0});
  oskel::Status st;
  auto conn = TStoreConnection::Open(disk_dir.File("data.db"), TConfigDefaults::Linux, &st);
  ASSERT_TRUE(conn) << st.message();
  auto store = std::make_unique<TDatabase>(*conn, nullptr);
  const std::string filler = disk_dir.File("filler");
  Fill(filler);

  const std::string row(3000, 'r');
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(store->SaveLogs("Event", "Write File", "t", row, "", "no", 1));
  }
  store->Flush();
  const oskel::store::RWriterStats full = store->WriterStats();
  EXPECT_GT(full.lost, 0u);
  EXPECT_EQ(full.stored + full.lost, 300u);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store->SaveLogs("Event", "Write File", "t", "after", "", "no", 1));
  }
  store->Flush();
  const oskel::store::RWriterStats after = store->WriterStats();
  EXPECT_EQ(after.lost, full.lost) << "storing resumed once there was room";
  EXPECT_EQ(after.stored, full.stored + 20);
  oskel::test::RawDb raw(disk_dir.File("data.db"));
  EXPECT_EQ(raw.Int("SELECT count(*) FROM Logs WHERE data='after'"), 20);

  store.reset();  // reports what it has not reported yet
  const std::vector<std::string> lines =
      oskel::test::SplitLines(oskel::test::ReadFile(dir.File("log.txt")));
  unsigned long long reported = 0;
  for (const std::string& line : lines) {
    const std::string tail = " events lost: database or disk is full";
    ASSERT_GE(line.size(), tail.size()) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    reported += std::stoull(line);
  }
  EXPECT_EQ(reported, full.lost);
  EXPECT_LE(lines.size(), 3u) << "a line per run of losses, not per row";
  oskel::ConfigureLog({});
}

}  // namespace
