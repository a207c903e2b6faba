// Where the sensor keeps its store and log when the defaults' drive (D:) is missing: the fallback
// folder, with the sensor's own protected access list; paths a config file or flag named never
// move.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/data_paths.h"
#include "support/test_support.h"
#include "tools/fs.h"
#include "tools/windows.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::app::MoveUnusableDefaults;
using oskel::app::RFallbackPaths;
using oskel::app::RPathMove;
using oskel::app::TPathMode;
using oskel::test::TempDir;

// A drive letter that names no drive here ("Q:"); "" when every one from E: to Y: exists.
std::string MissingDrive() {
  for (wchar_t c = L'Y'; c >= L'E'; --c) {
    const wchar_t root[] = {c, L':', L'\\', 0};
    if (::GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
      return std::string(1, static_cast<char>(c)) + ":";
  }
  return "";
}

TEST(DataPaths, DefaultsThatCannotBeUsedMoveToTheFallbackAndNamedPathsStay) {
  const std::string drive = MissingDrive();
  if (drive.empty()) GTEST_SKIP() << "every drive letter from E: to Y: exists here";
  TempDir dir;
  const RFallbackPaths fallback{dir.File("fallback\\data.db"), dir.File("fallback\\log.txt")};
  const std::string gone_db = drive + "\\My Project\\Oskel_Travune\\data.db";
  const std::string gone_log = drive + "\\log.txt";
  oskel::test::WriteFile(dir.File("there.db"), "");
  struct Case {
    const char* name;
    std::string db, log;
    bool named;
    TPathMode mode;
    bool db_moves, log_moves;
  } cases[] = {
      // Looking first: it makes nothing, so the fallback folder does not exist yet.
      {"no drive, only looking", gone_db, gone_log, false, TPathMode::kLook, true, true},
      {"an existing default stays", dir.File("there.db"), gone_log, false, TPathMode::kLook, false,
       true},
      {"no drive", gone_db, gone_log, false, TPathMode::kCreate, true, true},
      {"no drive, named", gone_db, gone_log, true, TPathMode::kCreate, false, false},
      {"usable defaults", dir.File("made\\data.db"), dir.File("made\\log.txt"), false,
       TPathMode::kCreate, false, false},
  };
  for (const Case& c : cases) {
    TServiceSettings s;
    s.db = c.db;
    s.log = c.log;
    s.db_named = s.log_named = c.named;
    const std::vector<RPathMove> moves = MoveUnusableDefaults(&s, fallback, c.mode);
    EXPECT_EQ(s.db, c.db_moves ? fallback.db : c.db) << c.name;
    EXPECT_EQ(s.log, c.log_moves ? fallback.log : c.log) << c.name;
    ASSERT_EQ(moves.size(), size_t{c.db_moves} + size_t{c.log_moves}) << c.name;
    for (const RPathMove& m : moves) {
      // The reason names the drive in the sensor's words, never "File name too long".
      if (c.mode == TPathMode::kCreate) {
        EXPECT_NE(m.why.find("there is no drive " + drive), std::string::npos) << c.name << m.why;
      }
      EXPECT_EQ(m.why.find("too long"), std::string::npos) << c.name << ": " << m.why;
    }
    if (c.mode == TPathMode::kLook) {
      EXPECT_FALSE(oskel::FileExists(dir.File("fallback"))) << c.name << ": looking makes nothing";
    }
  }
  EXPECT_TRUE(oskel::FileExists(dir.File("made\\log.txt"))) << "a usable default log is made";
  TServiceSettings gone;
  gone.db = gone_db;
  gone.log = gone_log;
  const std::string description =
      oskel::app::DescribeMoves(MoveUnusableDefaults(&gone, fallback, TPathMode::kCreate));
  EXPECT_NE(description.find("the database is " + fallback.db), std::string::npos) << description;
  EXPECT_NE(description.find("the log is " + fallback.log), std::string::npos) << description;
  std::string note;
  oskel::test::ExpectSensorFolderList(dir.File("fallback"), &note);
  if (!note.empty()) std::printf("note: %s\n", note.c_str());
}

// The fallback folder may exist before the sensor first uses it (the installer puts its sample
// config there, with the list it inherits from ProgramData, where any user may create files):
// the sensor gives it its own protected list, read back here.
TEST(DataPaths, AnExistingFallbackFolderGetsTheProtectedList) {
  const std::string drive = MissingDrive();
  if (drive.empty()) GTEST_SKIP() << "every drive letter from E: to Y: exists here";
  TempDir dir;
  const std::string folder = dir.File("Oskel");
  ASSERT_TRUE(::CreateDirectoryW(oskel::win::Utf8ToWide(folder).c_str(), nullptr));
  oskel::test::WriteFile(folder + "\\oskel.conf", "tick_ms = 60000\n");
  TServiceSettings s;
  s.db = drive + "\\My Project\\Oskel_Travune\\data.db";
  s.log = drive + "\\log.txt";
  // What it has before: the list it inherits, which allows more than the sensor's.
  std::vector<std::string> before;
  bool was_protected = false;
  ASSERT_TRUE(oskel::test::AllowedSids(folder, &before, &was_protected));
  EXPECT_FALSE(was_protected);
  const RFallbackPaths fallback{folder + "\\data.db", folder + "\\log.txt"};
  ASSERT_EQ(MoveUnusableDefaults(&s, fallback, TPathMode::kCreate).size(), 2u);
  EXPECT_EQ(oskel::test::ReadFile(folder + "\\oskel.conf"), "tick_ms = 60000\n");
  std::string note;
  oskel::test::ExpectSensorFolderList(folder, &note);
  if (!note.empty()) std::printf("note: %s\n", note.c_str());
  std::vector<std::string> after;
  bool is_protected = false;
  ASSERT_TRUE(oskel::test::AllowedSids(folder, &after, &is_protected));
  EXPECT_TRUE(before != after || was_protected != is_protected) << "the list it had is replaced";
}

TEST(DataPaths, AMissingDriveIsNamedAsSuch) {
  const std::string drive = MissingDrive();
  if (drive.empty()) GTEST_SKIP() << "every drive letter from E: to Y: exists here";
  const oskel::Status st = oskel::EnsureParentDirectory(drive + "\\My Project\\x\\data.db");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "cannot create the folder " + drive + "\\My Project\\x: there is no drive " + drive);
}

}  // namespace
