// TFileHelp on real files: owner and group names, attribute words, MIME type, birth time, and
// what each gives for a folder, a FIFO and a path that names nothing.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>

#include "monitors/file/UFileHelp.h"
#include "support/test_support.h"

namespace {

using oskel::test::TempDir;
using oskel::test::WriteFile;

// These build the account names that TFileHelp is expected to return: the "Unix User\" or "Unix
// Group\" prefix followed by the effective user's or group's name.
std::string OwnUser() { return std::string("Unix User\\") + getpwuid(geteuid())->pw_name; }
std::string OwnGroup() { return std::string("Unix Group\\") + getgrgid(getegid())->gr_name; }

TEST(FileFactsLinux, AttributeWordsFollowWriteBitsAndLeadingDot) {
  TempDir dir;
  // Any write bit, even 0200 with no read bit, gives "regular", and no write bit gives
  // "read-only". A leading dot adds " hidden" after a blank, so a writable hidden file gives "
  // hidden" with a leading blank.
  struct Case {
    const char* name;
    mode_t mode;
    const char* words;
  } cases[] = {
      {"plain.txt", 0644, "regular"},    {"owner-only.txt", 0200, "regular"},
      {"locked.txt", 0444, "read-only"}, {"none.txt", 0000, "read-only"},
      {".hidden", 0644, " hidden"},      {".locked", 0400, "read-only hidden"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name);
    WriteFile(path, "x");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(TFileHelp::GetFilePermissions(path), c.words) << c.name;
  }
  EXPECT_EQ(TFileHelp::GetFilePermissions(dir.path()), "regular");  // a folder: like a file
  // A path that names nothing gives an empty string and no words.
  EXPECT_EQ(TFileHelp::GetFilePermissions(dir.File("missing")), "");
}

TEST(FileFactsLinux, OwnerAndGroupAreUnixAccountNames) {
  TempDir dir;
  const std::string path = dir.File("f.txt");
  WriteFile(path, "x");
  EXPECT_EQ(TFileHelp::GetFileOwner(path), OwnUser());
  EXPECT_EQ(TFileHelp::GetFileGroupOwner(path), OwnGroup());
  EXPECT_EQ(TFileHelp::GetFileOwner(dir.path()), OwnUser());
  EXPECT_EQ(TFileHelp::GetFileOwner(dir.File("missing")), "");
  EXPECT_EQ(TFileHelp::GetFileGroupOwner(dir.File("missing")), "");
}

// A uid or gid with no account gives an empty name, not the number.
TEST(FileFactsLinux, AnOwnerWithoutAnAccountGivesNoName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to a uid without an account";
  TempDir dir;
  const std::string path = dir.File("orphan.txt");
  WriteFile(path, "x");
  const uid_t ghost = 3999999;  // no account has this id
  // These asserts check that id 3999999 really has no user or group account, so the test cannot
  // pass by chance on a machine that has one.
  ASSERT_EQ(getpwuid(ghost), nullptr);
  ASSERT_EQ(getgrgid(ghost), nullptr);
  ASSERT_EQ(chown(path.c_str(), ghost, ghost), 0);
  EXPECT_EQ(TFileHelp::GetFileOwner(path), "");
  EXPECT_EQ(TFileHelp::GetFileGroupOwner(path), "");
}

// The type comes from the content and the kind of file: an empty file gives "inode/x-empty", and a
// missing path or an empty path gives "Unknown MIME type".
TEST(FileFactsLinux, MimeTypeOfContentAndOfSpecialFilesWithoutBlocking) {
  TempDir dir;
  WriteFile(dir.File("a.txt"), "hello world\n");
  WriteFile(dir.File("empty"), "");
  WriteFile(dir.File("page.bin"), "<!DOCTYPE html><html><body>x</body></html>\n");
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* mime;
  } cases[] = {
      {dir.File("a.txt"), "text/plain"},
      {dir.File("empty"), "inode/x-empty"},
      {dir.File("page.bin"), "text/html"},  // the content counts, not the name
      {dir.path(), "inode/directory"},
      {fifo, "inode/fifo"},
      {dir.File("missing"), "Unknown MIME type"},
      {"", "Unknown MIME type"},
  };
  for (const Case& c : cases) {
    // A FIFO without a writer would block an open: the answer must come anyway.
    auto answer = std::async(std::launch::async, [&] { return TFileHelp::GetMimeType(c.path); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.path;
    EXPECT_EQ(answer.get(), c.mime) << c.path;
  }
}

TEST(FileFactsLinux, CreationTimeIsTheBirthTimeInLocalTime) {
  TempDir dir;
  const std::string path = dir.File("new.txt");
  // The expected birth time is allowed to be up to 2 s before the write. The text has whole
  // seconds, so a time truncated to the second can read as up to a second earlier than now.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  WriteFile(path, "x");
  const std::string text = TFileHelp::getcreatetime(path);
  // An empty answer means no birth time could be read, so the test is skipped instead of failed.
  if (text.empty())
    GTEST_SKIP() << "the file system under " << dir.path() << " keeps no birth time";
  // The test runs in the C locale (or one with '/' and ':'), as services do by default.
  std::smatch m;
  // The pattern takes any single separator inside the date and inside the time, and two blanks
  // between the date and the time.
  ASSERT_TRUE(
      std::regex_match(text, m, std::regex(R"((\d{4}).(\d\d).(\d\d)  (\d\d).(\d\d).(\d\d))")))
      << text;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // A tm_isdst of -1 lets mktime decide whether daylight saving time applies to the parsed local
  // time.
  tm.tm_isdst = -1;
  const auto born = std::chrono::system_clock::from_time_t(mktime(&tm));  // read as local time
  EXPECT_GE(born, before);
  EXPECT_LE(born, std::chrono::system_clock::now() + std::chrono::seconds(2));

  EXPECT_EQ(TFileHelp::getcreatetime(dir.File("missing")), "");
  EXPECT_EQ(TFileHelp::getcreatetime("/proc/self/status"), "");  // proc keeps no birth time
}

// The company is empty both for a file that exists and for a path that does not.
TEST(FileFactsLinux, CompanyIsAlwaysEmpty) {
  EXPECT_EQ(TFileHelp::GetFileOrganization("/bin/sh"), "");
  EXPECT_EQ(TFileHelp::GetFileOrganization("/nonexistent"), "");
}

}  // namespace
