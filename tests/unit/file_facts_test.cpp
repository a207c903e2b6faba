// The portable parts of the file facts and of the handlers' path reading: attribute words, the
// creation time's text with a locale's separators, and file names and extensions.
#include <gtest/gtest.h>

#include <string>

#include "monitors/file/UFileHelp.h"
#include "monitors/file/file_names.h"

namespace {

using oskel::file::FormatCreationTime;
using oskel::file::PermissionWords;
using oskel::file::SeparatorsFromFormats;

// Pins the exact text for each of the four combinations, including the leading space in the
// hidden-only text.
TEST(FileFacts, PermissionWordsForEachCombination) {
  EXPECT_EQ(PermissionWords(false, false), "regular");
  EXPECT_EQ(PermissionWords(true, false), "read-only");
  EXPECT_EQ(PermissionWords(false, true), " hidden");
  EXPECT_EQ(PermissionWords(true, true), "read-only hidden");
}

// Whatever field order the locale uses, the text is always year, month, day, two spaces, then
// hour, minute, second, zero-padded. The formats only choose the two separators: "%Y. %m. %d."
// gives '.', %F gives '-', and spaces do not count. When no separator is found, '/' and ':' are
// used.
TEST(FileFacts, CreationTimeUsesTheLocalesSeparators) {
  const oskel::LocalTm t{2024, 5, 1, 13, 7, 9};
  struct Case {
    const char* date_format;
    const char* time_format;
    const char* text;
  } cases[] = {
      {"%m/%d/%y", "%H:%M:%S", "2024/05/01  13:07:09"},  // C and en_US
      {"%d.%m.%Y", "%T", "2024.05.01  13:07:09"},        // de_DE
      {"%Y-%m-%d", "%H:%M:%S", "2024-05-01  13:07:09"},  // sv_SE
      {"%d/%m/%Y", "%H.%M.%S", "2024/05/01  13.07.09"},  // a dotted clock
      {"%Y. %m. %d.", "%H:%M:%S", "2024.05.01  13:07:09"},
      {"%D", "%r", "2024/05/01  13:07:09"},
      {"%F", "%R", "2024-05-01  13:07:09"},
      {"%e %B %Y", "%-H:%M", "2024/05/01  13:07:09"},  // no visible separator: the default
      {"", "", "2024/05/01  13:07:09"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatCreationTime(t, SeparatorsFromFormats(c.date_format, c.time_format)), c.text)
        << c.date_format << " " << c.time_format;
  }
  // Default-constructed separators give '/' and ':', and midnight prints as 00:00:00.
  EXPECT_EQ(FormatCreationTime({1999, 12, 31, 0, 0, 0}, {}), "1999/12/31  00:00:00");
}

// Drive paths split on '\', '/' and ':', POSIX paths only on '/'. The extension runs from the
// name's last dot, is empty when the name has no dot, and a name like .bashrc, whose only dot
// comes first, is its own extension.
TEST(FileNames, NameAndExtensionOfEachPathForm) {
  struct Case {
    const char* path;
    const char* name;
    const char* extention;
  } cases[] = {
      {"D:\\tools\\setup.exe", "setup.exe", ".exe"},
      {"D:\\build.d\\README", "README", ""},
      {"D:\\a\\archive.tar.gz", "archive.tar.gz", ".gz"},
      {"D:\\a\\b.txt:ads", "ads", ""},   // ':' separates in a drive path
      {"D:\\a/b.txt", "b.txt", ".txt"},  // so does '/'
      {"/home/u/notes:v2.txt", "notes:v2.txt", ".txt"},
      {"/tmp/a\\b.c", "a\\b.c", ".c"},  // '\' is part of a Linux name
      {"/home/u/.bashrc", ".bashrc", ".bashrc"},
      {"/build.d/README", "README", ""},
      {"/", "", ""},
      {"name.ext", "name.ext", ".ext"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oskel::file::FileNameOf(c.path), c.name) << c.path;
    EXPECT_EQ(oskel::file::ExtentionOf(c.path), c.extention) << c.path;
  }
}

// MentionsDriveC looks for "C:\" in either letter case anywhere in a drive path. IsDollarRootEntry
// looks for a '$' starting an entry directly under the drive root. POSIX paths, relative text and
// "C:/" give false for both.
TEST(FileNames, DriveTestsApplyToDrivePathsOnly) {
  struct Case {
    const char* path;
    bool drive_c;
    bool dollar_root;
  } cases[] = {
      {"C:\\Users\\a.exe", true, false},
      {"c:\\x", true, false},
      {"D:\\mnt\\C:\\x", true, false},
      {"D:\\tools\\a.exe", false, false},
      {"D:\\$RECYCLE.BIN\\x", false, true},
      {"D:\\a\\$x", false, false},
      {"D:\\", false, false},
      {"D:", false, false},
      {"/tmp/C:\\x", false, false},
      {"/$x", false, false},
      {"ab$d", false, false},
      {"C:/Users", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oskel::file::MentionsDriveC(c.path), c.drive_c) << c.path;
    EXPECT_EQ(oskel::file::IsDollarRootEntry(c.path), c.dollar_root) << c.path;
  }
}

}  // namespace
