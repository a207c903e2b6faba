// The file detail record on Windows: a real file's digests, owner, attribute words and shell type
// name, a signed system file's company, and what a missing file gives.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "monitors/file/UFileHelp.h"
#include "tools/Utools.h"
#include "tools/windows.h"
#include "unit/file_record.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::test::kFileRecordKeys;
using oskel::test::Members;
using oskel::test::ParseRecord;
using oskel::test::RecordKeys;
using oskel::test::Value;

// Turns every '/' into '\\', so "C:/t/abc.txt" becomes "C:\\t\\abc.txt" before it reaches
// GetFullData.
std::string Backslashes(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

using WindowsFileDetail = oskel::test::FileRecordTest;

TEST_F(WindowsFileDetail, ARealFileGivesItsDigestsOwnerAndTypeName) {
  const std::string path = Backslashes(dir_.File("abc.txt"));
  oskel::test::WriteFile(path, "abc");
  // Parses the record GetFullData builds; the next line requires exactly the expected keys.
  const Members m = ParseRecord(monitor_->GetFullData(path));
  ASSERT_EQ(RecordKeys(m), kFileRecordKeys);
  // The digests of the three bytes "abc" written above: md5 and sha1 in upper-case hex, sha256 in
  // lower case.
  EXPECT_EQ(Value(m, "md5_hash"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Value(m, "sha1_hash"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(Value(m, "sha256_hash"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // DOMAIN\name of the file's owner: under wine every file is the current user's.
  const std::string owner = Value(m, "owner");
  const size_t slash = owner.find('\\');
  // The owner has to contain a backslash between domain and name.
  ASSERT_NE(slash, std::string::npos) << owner;
  if (oskel::test::RunningUnderWine()) {
    // 257 wide characters hold the longest user name plus its terminator (UNLEN + 1).
    wchar_t name[257] = {};
    DWORD len = 257;
    ASSERT_TRUE(::GetUserNameW(name, &len));
    EXPECT_TRUE(
        oskel::test::EqualIgnoringCase(owner.substr(slash + 1), oskel::win::WideToUtf8(name)))
        << owner;
  }
  // The type name must be what GetMimeType gives for the path and not its failure value.
  EXPECT_EQ(Value(m, "mime_type"), TFileHelp::GetMimeType(path));
  EXPECT_NE(Value(m, "mime_type"), "Unknown MIME type");
  EXPECT_FALSE(Value(m, "mime_type").empty());
  EXPECT_EQ(Value(m, "mode"), "regular");
  // The dots accept any separator inside the date and the time; two spaces stand between them.
  EXPECT_TRUE(
      std::regex_match(Value(m, "creation_time"), std::regex(R"(\d{4}.\d\d.\d\d  \d\d.\d\d.\d\d)")))
      << Value(m, "creation_time");
  // A file the test wrote has no version company and no signature.
  EXPECT_EQ(Value(m, "company"), "");
  EXPECT_EQ(Value(m, "signer"), "none");
  EXPECT_EQ(Value(m, "signature_valid"), "no");
  EXPECT_EQ(Value(m, "hostname"), Ttools::GetLocalHostName());
  // A readable file logs nothing while its record is built.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(WindowsFileDetail, ASystemLibraryGivesItsCompany) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  // kernel32.dll is taken from the system directory, signed and carrying a version resource on
  // every host.
  const std::string kernel32 = oskel::win::WideToUtf8(system) + "\\kernel32.dll";
  const Members m = ParseRecord(monitor_->GetFullData(kernel32));
  ASSERT_EQ(RecordKeys(m), kFileRecordKeys);
  EXPECT_EQ(Value(m, "company"), "Microsoft Corporation");
  // Only the lengths of the hex digests are checked, since the library's content differs from host
  // to host.
  EXPECT_EQ(Value(m, "md5_hash").size(), 32u);
  EXPECT_EQ(Value(m, "sha256_hash").size(), 64u);
}

TEST_F(WindowsFileDetail, AMissingFileGivesTheFailureValuesAndNoError) {
  const Members m = ParseRecord(monitor_->GetFullData(Backslashes(dir_.File("gone.txt"))));
  ASSERT_EQ(RecordKeys(m), kFileRecordKeys);
  // A missing file gives "No hash" for md5 but empty text for every other digest and field
  // checked.
  EXPECT_EQ(Value(m, "md5_hash"), "No hash");
  EXPECT_EQ(Value(m, "sha1_hash"), "");
  EXPECT_EQ(Value(m, "sha256_hash"), "");
  EXPECT_EQ(Value(m, "owner"), "");
  EXPECT_EQ(Value(m, "mode"), "");
  EXPECT_EQ(Value(m, "mime_type"), "Unknown MIME type");
  EXPECT_EQ(Value(m, "creation_time"), "");
  // A missing file is not logged as an error.
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
