// Oskel.exe names its version on the command line and in its version resource, where Explorer's
// Details tab and inventory tools read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitors/file/UFileHelp.h"
#include "tools/fs.h"
#include "tools/windows.h"
#include "windows/windows_test_support.h"

namespace {

std::string OskelPath() { return oskel::test::OwnFolder() + "Oskel.exe"; }

TEST(OskelVersion, VersionFlagAndResourceCarryTheProjectVersionAndCommit) {
  if (!oskel::FileExists(OskelPath())) GTEST_SKIP() << "no " << OskelPath() << " next to the tests";
  const std::wstring exe = oskel::win::Utf8ToWide(OskelPath());
  // --version is run as a plain command line with the quoted path.
  oskel::test::TRunResult r = oskel::test::RunCaptured(L"\"" + exe + L"\" --version");
  ASSERT_EQ(r.code, 0) << r.err;
  // OSKEL_PROJECT_VERSION is a string literal joined to "oskel " at compile time; only the start
  // of the output is compared.
  const std::string expected = "oskel " OSKEL_PROJECT_VERSION;
  ASSERT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
  // "oskel 1.2.3 (commit abc)" -> "abc"; "" when built outside a checkout.
  std::string commit;
  const size_t at = r.out.find("(commit ");
  // at + 8 skips "(commit ": for "oskel 1.2.3 (commit abc)" at is 12, the commit starts at 20, ')'
  // is at 23, so the length is 23 - 12 - 8 = 3, giving "abc".
  if (at != std::string::npos) commit = r.out.substr(at + 8, r.out.find(')', at) - at - 8);

  DWORD handle = 0;
  // A size of 0 means the file has no version resource.
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &handle);
  ASSERT_GT(size, 0u) << "Oskel.exe has no version resource";
  std::vector<char> data(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root block "\\" gives the fixed numeric version.
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // Major, minor and patch come from the high and low words of dwFileVersionMS and the high word
  // of dwFileVersionLS; the fourth part is not compared.
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, OSKEL_PROJECT_VERSION);

  // ProductVersion holds the commit after a space; built outside a checkout the expected value is
  // the version and a trailing space.
  struct Case {
    const wchar_t* name;
    std::string value;
  } cases[] = {
      {L"FileVersion", OSKEL_PROJECT_VERSION},
      {L"ProductVersion", OSKEL_PROJECT_VERSION " " + commit},
      {L"ProductName", "Oskel"},
      {L"OriginalFilename", "Oskel.exe"},
  };
  for (const Case& c : cases) {
    wchar_t* text = nullptr;
    // 040904B0 is the US English, Unicode string table; a value stored only under another language
    // is not found.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + c.name;
    ASSERT_TRUE(::VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &len))
        << oskel::win::WideToUtf8(c.name);
    EXPECT_EQ(oskel::win::WideToUtf8(text), c.value) << oskel::win::WideToUtf8(c.name);
  }
  // The file facts read the company as they read any other program's.
  EXPECT_EQ(TFileHelp::GetFileOrganization(OskelPath()), "Oskel");
}

}  // namespace
