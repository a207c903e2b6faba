// The Windows file facts (owner, group, attribute words, shell type name, creation time, company)
// of real files in a temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "monitors/file/UFileHelp.h"
#include "support/test_support.h"
#include "tools/windows.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::test::TempDir;
using oskel::test::WriteFile;

// Paths from the temporary-folder helpers may use '/', and the Windows calls and expectations
// below use '\', so each '/' is swapped; a path without any comes back unchanged.
std::string WinPath(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

std::string CurrentUser() {
  // 257 wide characters hold the longest account name Windows allows (256) plus its terminator. On
  // failure the result is "", so the case-insensitive compare that uses it fails instead of
  // passing by accident.
  wchar_t name[257] = {};
  DWORD len = 257;
  if (!::GetUserNameW(name, &len)) return "";
  return oskel::win::WideToUtf8(name);
}

// The creation time of `path` set to the local calendar time given.
bool SetLocalCreationTime(const std::string& path, WORD y, WORD mo, WORD d, WORD h, WORD mi,
                          WORD s) {
  // Fields in SYSTEMTIME order: year, month, day of week (left 0), day, hour, minute, second,
  // milliseconds.
  SYSTEMTIME local = {y, mo, 0, d, h, mi, s, 0};
  SYSTEMTIME utc;
  FILETIME ft;
  // A null zone means the time zone now in force, so the local time becomes the UTC value the file
  // system stores. If either conversion fails, false is returned before any file is opened.
  if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
      !::SystemTimeToFileTime(&utc, &ft)) {
    return false;
  }
  // Write-attributes access is all SetFileTime needs, and backup semantics lets the same call open
  // a folder, which the creation-time test sets as well.
  oskel::win::TUniqueHandle file(::CreateFileW(oskel::win::Utf8ToWide(path).c_str(),
                                               FILE_WRITE_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Only the creation time is passed; the null last-access and last-write arguments leave those
  // times as they are.
  return file && ::SetFileTime(file.get(), &ft, nullptr, nullptr);
}

std::string LocaleChar(LCTYPE type, char fallback) {
  wchar_t buf[8] = {};
  // The returned count includes the terminator, so both 0 (failure) and 1 (an empty string) give
  // the fallback character.
  if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, buf, 8) <= 1) return {fallback};
  return oskel::win::WideToUtf8(buf);
}

TEST(WindowsFileHelp, AttributeWordsFollowReadOnlyAndHiddenOnly) {
  struct Case {
    DWORD attrs;
    const char* words;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, "regular"},
      {FILE_ATTRIBUTE_READONLY, "read-only"},
      {FILE_ATTRIBUTE_HIDDEN, " hidden"},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, "read-only hidden"},
      // Other attributes do not count.
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM, "regular"},
  };
  TempDir dir;
  const std::string path = WinPath(dir.File("attrs.txt"));
  WriteFile(path, "x");
  const std::wstring wide = oskel::win::Utf8ToWide(path);
  // Each case replaces the whole attribute word left by the previous case and reads it back
  // through the helper. The attribute value is printed so that a failing row can be told apart.
  for (const Case& c : cases) {
    ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), c.attrs));
    EXPECT_EQ(TFileHelp::GetFilePermissions(path), c.words) << "attributes " << c.attrs;
  }
  ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);  // so the folder can be removed
  // A folder carries the directory attribute, yet by itself it still reads as "regular".
  EXPECT_EQ(TFileHelp::GetFilePermissions(WinPath(dir.path())), "regular");
}

TEST(WindowsFileHelp, OwnerAndGroupAreDomainBackslashName) {
  TempDir dir;
  const std::string path = WinPath(dir.File("owned.txt"));
  WriteFile(path, "x");
  const std::string owner = TFileHelp::GetFileOwner(path);
  const size_t slash = owner.find('\\');
  ASSERT_NE(slash, std::string::npos) << "owner: [" << owner << "]";
  // The separator must not come first, so the domain part before it is not empty.
  EXPECT_GT(slash, 0u);
  // Under wine every file belongs to the current user; on Windows a file we created does too
  // unless an administrator's files go to the Administrators group.
  if (oskel::test::RunningUnderWine()) {
    // Only the account part after the backslash is compared, ignoring case, with the name Windows
    // reports for the running user.
    EXPECT_TRUE(oskel::test::EqualIgnoringCase(owner.substr(slash + 1), CurrentUser())) << owner;
  }
  EXPECT_EQ(TFileHelp::GetFileOwner(WinPath(dir.path())).empty(), false) << "a folder has an owner";

  const std::string group = TFileHelp::GetFileGroupOwner(path);
  if (group.empty() && oskel::test::RunningUnderWine()) {
    GTEST_SKIP() << "wine gives this file no primary group that resolves to an account name";
  }
  // Whenever a group is returned, it must have the same domain-backslash-name form as the owner.
  EXPECT_NE(group.find('\\'), std::string::npos) << "group: [" << group << "]";
}

TEST(WindowsFileHelp, TypeNameComesFromTheShell) {
  TempDir dir;
  const std::string path = WinPath(dir.File("note.txt"));
  WriteFile(path, "hello");
  const std::string type = TFileHelp::GetMimeType(path);
  EXPECT_FALSE(type.empty());
  EXPECT_NE(type, "Unknown MIME type");
  // UTF-8 needs at most three bytes per UTF-16 unit, so 240 bytes bound any 80-character name.
  EXPECT_LE(type.size(), 80u * 3);  // at most 80 characters, UTF-8
}

TEST(WindowsFileHelp, CreationTimeIsLocalWithTheLocaleSeparators) {
  TempDir dir;
  const std::string file = WinPath(dir.File("made.txt"));
  WriteFile(file, "x");
  const std::string folder = WinPath(dir.path()) + "\\sub";
  ASSERT_TRUE(::CreateDirectoryW(oskel::win::Utf8ToWide(folder).c_str(), nullptr));
  const std::string d = LocaleChar(LOCALE_SDATE, '/');
  const std::string t = LocaleChar(LOCALE_STIME, ':');
  // With the default separators this is "2024/05/01  13:07:09": a four-digit year, zero-padded
  // fields and two blanks between the date and the time.
  const std::string expected = "2024" + d + "05" + d + "01  13" + t + "07" + t + "09";
  bool kept = true;
  // The file, the folder and the folder with a trailing backslash must all give the same time, so
  // a trailing separator must still name the folder.
  for (const std::string& path : {file, folder, folder + "\\"}) {
    ASSERT_TRUE(SetLocalCreationTime(path, 2024, 5, 1, 13, 7, 9)) << path;
    const std::string got = TFileHelp::getcreatetime(path);
    if (got != expected && oskel::test::RunningUnderWine()) {
      // The form still holds: yyyy/mm/dd, two blanks, hh:mm:ss with the locale's separators.
      EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}.\d\d.\d\d  \d\d.\d\d.\d\d)"))) << got;
      // In "2024/05/01  13:07:09" the date separators sit at 4 and 7 and the time separators at 14
      // and 17, 20 characters in all. The substr calls below rely on that length.
      ASSERT_EQ(got.size(), 20u) << got;
      EXPECT_EQ(got.substr(4, 1) + got.substr(7, 1) + got.substr(14, 1) + got.substr(17, 1),
                d + d + t + t)
          << got;
      kept = false;
      continue;
    }
    EXPECT_EQ(got, expected) << path;
  }
  // The skip comes only after the loop, so every path still has its form checked.
  if (!kept) {
    GTEST_SKIP() << "wine keeps no creation time set by SetFileTime (the Linux file system's "
                    "birth time is read-only), so the known local time cannot be checked";
  }
}

TEST(WindowsFileHelp, CompanyOfTheFirstTranslation) {
  // The test program carries no version resource.
  EXPECT_EQ(TFileHelp::GetFileOrganization(oskel::test::OwnExePath()), "");
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::string kernel32 = oskel::win::WideToUtf8(system) + "\\kernel32.dll";
  const std::string company = TFileHelp::GetFileOrganization(kernel32);
  // The system DLL carries a version resource, so this is the non-empty case: the company string
  // of its first translation, read back exactly.
  EXPECT_EQ(company, "Microsoft Corporation") << kernel32;
}

TEST(WindowsFileHelp, AMissingFileGivesEveryFailureValue) {
  TempDir dir;
  const std::string gone = WinPath(dir.File("gone.txt"));
  EXPECT_EQ(TFileHelp::GetFileOwner(gone), "");
  EXPECT_EQ(TFileHelp::GetFileGroupOwner(gone), "");
  EXPECT_EQ(TFileHelp::GetFilePermissions(gone), "");
  // Unlike the other helpers, the type lookup reports failure with a fixed text instead of "".
  EXPECT_EQ(TFileHelp::GetMimeType(gone), "Unknown MIME type");
  EXPECT_EQ(TFileHelp::getcreatetime(gone), "");
  EXPECT_EQ(TFileHelp::GetFileOrganization(gone), "");
  // A pattern is not a file name: the directory search must not pick some other entry.
  EXPECT_EQ(TFileHelp::getcreatetime(WinPath(dir.path()) + "\\*"), "");
  // An empty path is one more input that must fail, and the owner lookup gives "" for it.
  EXPECT_EQ(TFileHelp::GetFileOwner(""), "");
}

}  // namespace
