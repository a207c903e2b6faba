// Files and folders the sensor writes as root: the log never follows a link nor writes another
// account's file, and the folders it makes or uses cannot be written by other users.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "tools/fs.h"
#include "tools/log.h"

namespace {

constexpr uid_t kNobody = 65534;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PrivateFilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    oskel::ConfigureLog({});
    ::umask(old_umask_);
  }
  oskel::test::TempDir dir_;
  mode_t old_umask_ = ::umask(022);
};

TEST_F(PrivateFilesTest, FoldersAreMadeOwnerOnlyWhateverTheUmask) {
  ::umask(0);
  const std::string db = dir_.File("var/lib/oskel/data.db");
  ASSERT_TRUE(oskel::EnsureParentDirectory(db).ok());
  EXPECT_EQ(ModeOf(dir_.File("var")), 0700u);
  EXPECT_EQ(ModeOf(dir_.File("var/lib")), 0700u);
  EXPECT_EQ(ModeOf(dir_.File("var/lib/oskel")), 0700u);
  ASSERT_TRUE(oskel::AppendToOwnFile(db, "x", false).ok());
  EXPECT_EQ(ModeOf(db), 0600u);
}

// A folder others can write is refused, sticky or not: in a sticky folder they can still plant
// the name of the sensor's next file.
TEST_F(PrivateFilesTest, AFolderOthersCanWriteIsRefusedStickyOrNot) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* file;  // "": no file; "ours": a file of ours; "link": a symbolic link
    bool ok;
  } cases[] = {
      {"private", 0700, "", true},
      {"shared-read", 0755, "", true},
      {"world-writable", 0777, "", false},
      {"world-writable-our-file", 0777, "ours", false},
      {"group-writable-ours", 0770, "", true},
      {"sticky-empty", 01777, "", false},
      {"sticky-our-file", 01777, "ours", false},
      {"sticky-link", 01777, "link", false},
  };
  for (const Case& c : cases) {
    const std::string folder = dir_.File(c.name);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/log.txt";
    if (std::string(c.file) == "ours") oskel::test::WriteFile(file, "x\n");
    if (std::string(c.file) == "link") ASSERT_EQ(::symlink("/etc/passwd", file.c_str()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const oskel::Status st = oskel::EnsureParentDirectory(file);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << st.message();
    if (!c.ok) EXPECT_NE(st.message().find(c.name), std::string::npos) << st.message();
  }
}

// The log is opened without following links: a link, dangling or not, is neither written
// through nor created, and a file of another account is left alone.
TEST_F(PrivateFilesTest, TheLogNeverFollowsALinkNorWritesAnotherAccountsFile) {
  const std::string target = dir_.File("target.txt");
  oskel::test::WriteFile(target, "before\n");
  struct Case {
    const char* name;
    const char* link_to;
  } cases[] = {{"link", "target.txt"}, {"dangling", "created-by-us.txt"}};
  for (const Case& c : cases) {
    const std::string log = dir_.File(std::string(c.name) + ".log");
    ASSERT_EQ(::symlink(dir_.File(c.link_to).c_str(), log.c_str()), 0);
    oskel::ConfigureLog({log, 0, 3});
    oskel::Log("line for " + std::string(c.name));
    const oskel::Status st = oskel::AppendToOwnFile(log, "direct\n", false);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.message().find("refusing " + log), std::string::npos) << st.message();
  }
  EXPECT_EQ(oskel::test::ReadFile(target), "before\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("created-by-us.txt")));
}

// Another account's file, in a sticky shared folder or as the log itself, is refused.
TEST_F(PrivateFilesTest, AnotherAccountsFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  const std::string folder = dir_.File("shared");
  ASSERT_EQ(::mkdir(folder.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string log = folder + "/log.txt";
  oskel::test::WriteFile(log, "theirs\n");
  ASSERT_EQ(::chown(log.c_str(), kNobody, kNobody), 0);
  oskel::Status st = oskel::EnsureParentDirectory(log);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("refusing folder " + folder), std::string::npos) << st.message();
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  oskel::ConfigureLog({log, 0, 3});
  oskel::Log("a line");
  st = oskel::AppendToOwnFile(log, "direct\n", false);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("belongs to user 65534"), std::string::npos) << st.message();
  EXPECT_EQ(oskel::test::ReadFile(log), "theirs\n");
}

}  // namespace
