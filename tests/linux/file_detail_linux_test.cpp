// The file detail record on real files: its 21 members in order, the three digests from one read
// in their own forms, and what a folder, a deleted file, a FIFO and an unreadable file give.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <rapidjson/document.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "monitors/file/UFile.h"
#include "tools/Utools.h"
#include "unit/file_record.h"
#include "unit/store_fixture.h"

namespace {

using oskel::test::kFileRecordKeys;
using oskel::test::Members;
using oskel::test::Value;

using FileDetailTest = oskel::test::FileRecordTest;

struct RExpect {
  const char* label;
  std::string path;
  std::string md5, sha1, sha256, mime, mode, owner;
  bool has_creation_time;
};

// Every path in the table must give a record with exactly the keys of kFileRecordKeys in their
// order, even a folder or a path that names nothing; the rest of the loop then checks each
// member's value.
TEST_F(FileDetailTest, EveryRecordHasTheTwentyOneStringMembersInOrder) {
  // An account name is written as "Unix User\" or "Unix Group\" followed by the effective user's
  // or group's name, so each file made here expects the test process's own names.
  const std::string user = std::string("Unix User\\") + getpwuid(geteuid())->pw_name;
  const std::string group = std::string("Unix Group\\") + getgrgid(getegid())->gr_name;
  oskel::test::WriteFile(dir_.File("abc.txt"), "abc");
  oskel::test::WriteFile(dir_.File("locked.txt"), "abc");
  ASSERT_EQ(chmod(dir_.File("locked.txt").c_str(), 0444), 0);
  oskel::test::WriteFile(dir_.File(".hidden"), "");
  oskel::test::WriteFile(dir_.File("we\"ird\\x"), "abc");
  ASSERT_EQ(mkdir(dir_.File("folder").c_str(), 0755), 0);

  // These three digests are the ones expected for every file holding "abc". MD5 and SHA-1 are
  // compared in upper-case hex and SHA-256 in lower-case hex, so a change to any digest's case
  // fails here.
  const std::string md5_abc = "900150983CD24FB0D6963F7D28E17F72";
  const std::string sha1_abc = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  const std::string sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // A folder keeps its owner, its mode and its creation time but has no digests, only the "No
  // hash" MD5. A missing path still gives a full record, with "Unknown MIME type" and empty mode,
  // owner, group and creation time.
  const RExpect cases[] = {
      {"regular", dir_.File("abc.txt"), md5_abc, sha1_abc, sha256_abc, "text/plain", "regular",
       user, true},
      {"read-only", dir_.File("locked.txt"), md5_abc, sha1_abc, sha256_abc, "text/plain",
       "read-only", user, true},
      {"hidden and empty", dir_.File(".hidden"), "D41D8CD98F00B204E9800998ECF8427E",
       "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "inode/x-empty",
       " hidden", user, true},
      {"quote and backslash in the name", dir_.File("we\"ird\\x"), md5_abc, sha1_abc, sha256_abc,
       "text/plain", "regular", user, true},
      {"folder", dir_.File("folder"), "No hash", "", "", "inode/directory", "regular", user, true},
      {"deleted", dir_.File("gone.txt"), "No hash", "", "", "Unknown MIME type", "", "", false},
  };
  for (const RExpect& c : cases) {
    SCOPED_TRACE(c.label);
    const Members m = oskel::test::ParseRecord(monitor_->GetFullData(c.path));
    ASSERT_EQ(oskel::test::RecordKeys(m), kFileRecordKeys);
    EXPECT_EQ(Value(m, "md5_hash"), c.md5);
    EXPECT_EQ(Value(m, "sha1_hash"), c.sha1);
    EXPECT_EQ(Value(m, "sha256_hash"), c.sha256);
    EXPECT_EQ(Value(m, "mime_type"), c.mime);
    EXPECT_EQ(Value(m, "mode"), c.mode);
    EXPECT_EQ(Value(m, "owner"), c.owner);
    // The group is checked only when an owner is expected, so the deleted path expects an empty
    // group as well.
    EXPECT_EQ(Value(m, "group"), c.owner.empty() ? "" : group);
    EXPECT_EQ(Value(m, "creation_time").empty(), !c.has_creation_time);
    EXPECT_EQ(Value(m, "company"), "");
    EXPECT_EQ(Value(m, "content"), "");
    EXPECT_EQ(Value(m, "fqdn"), Ttools::GetFullyQualifiedDomainName());
    EXPECT_EQ(Value(m, "hostname"), Ttools::GetLocalHostName());
    EXPECT_EQ(Value(m, "signer"), "none");
    EXPECT_EQ(Value(m, "signature_valid"), "no");
    EXPECT_EQ(Value(m, "user"), "");
    // The members from here on hold the same values for every file: uid is "0" and five members
    // are the text "nil".
    EXPECT_EQ(Value(m, "uid"), "0");
    for (const char* nil : {"gid", "image_path", "link_target", "ppid", "previous_creation_time"}) {
      EXPECT_EQ(Value(m, nil), "nil") << nil;
    }
  }
  // No case in the table writes a log line, not even the deleted path; only a lost record is
  // logged.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FileDetailTest, AFifoIsThereButUnreadableTheRecordIsLostAndLogged) {
  const std::string fifo = dir_.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The record is made on another thread so the test can wait a bounded 10 s for it; an open of a
  // FIFO with no writer could otherwise block with no end.
  auto record = std::async(std::launch::async, [&] { return monitor_->GetFullData(fifo); });
  ASSERT_EQ(record.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a FIFO without a writer blocked the record";
  // A FIFO exists but gives no record at all, an empty string, and exactly one log line that
  // starts with the "error get full data: " prefix.
  EXPECT_EQ(record.get(), "");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error get full data: ", 0), 0u) << lines[0];
}

TEST_F(FileDetailTest, AFileWithoutReadPermissionLosesTheRecordAndIsLogged) {
  const std::string path = dir_.File("secret.txt");
  oskel::test::WriteFile(path, "secret");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // This starts as a non-empty value, so if the thread returns before making a record, the
  // empty-record check below fails.
  std::string record = "<not run>";
  if (geteuid() == 0) {
    // Root reads every file; a thread whose file-system identity is another user does not
    // (dropping that identity clears the thread's permission-override capabilities). That
    // thread writes the diagnostic line too, so the log must take it.
    oskel::test::WriteFile(log_path_, "");
    ASSERT_EQ(chmod(log_path_.c_str(), 0666), 0);
    std::thread t([&] {
      setfsgid(65534);
      // When the first setfsuid succeeded, the second returns 65534 as the identity it replaced;
      // any other value makes the thread return, and the "<not run>" value is left in place.
      setfsuid(65534);
      if (setfsuid(65534) != 65534) return;  // the call answers the identity it replaced
      record = monitor_->GetFullData(path);
    });
    t.join();
  } else {
    // Without root, mode 0000 takes read permission from the owner too, so the file cannot be
    // opened for hashing.
    ASSERT_EQ(chmod(path.c_str(), 0000), 0);
    record = monitor_->GetFullData(path);
  }
  EXPECT_EQ(record, "");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error get full data: ", 0), 0u) << lines[0];
  // The one log line names the unreadable file, so a maintainer can tell which path lost its
  // record.
  EXPECT_NE(lines[0].find("secret.txt"), std::string::npos) << lines[0];
}

}  // namespace

// A file above the hash cap keeps its record (owner, type, mode...) with the digests' failure
// values, and the log says why; a huge file costs no read.
TEST_F(FileDetailTest, AFileAboveTheHashCapKeepsItsRecordWithoutDigests) {
  const std::string path = dir_.File("disk.img");
  {
    std::ofstream out(path);
    out << "not hashed";
  }
  // 10ll << 30 is 10 × 2^30 bytes, which is 10240 MiB; that figure is checked in the log line
  // below and is far above the 256 MiB cap.
  ASSERT_EQ(truncate(path.c_str(), 10ll << 30), 0);  // 10 GiB, holes after the first bytes
  const std::string record = monitor_->GetFullData(path);
  ASSERT_FALSE(record.empty());
  const Members members = oskel::test::ParseRecord(record);
  EXPECT_EQ(Value(members, "md5_hash"), "No hash");
  EXPECT_EQ(Value(members, "sha1_hash"), "");
  EXPECT_EQ(Value(members, "sha256_hash"), "");
  // The MIME type is still found from the first bytes, "not hashed", even though no digest is
  // read.
  EXPECT_EQ(Value(members, "mime_type"), "text/plain");
  EXPECT_EQ(Value(members, "mode"), "regular");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"not hashed: " + path +
                                                 " is 10240 MiB, above the cap of 256 MiB read "
                                                 "to hash a file (hash_max_mb)"});
}
