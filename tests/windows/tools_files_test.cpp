// File facts of Ttools on Windows (BCrypt digests, WinTrust signer), the log's code page, and the
// gateway's own helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "store/UDatabase.h"
#include "support/test_support.h"
#include "tools/Utools.h"
#include "tools/file_writers.h"
#include "tools/fs.h"
#include "tools/hashes.h"
#include "tools/windows.h"
// After the gateway:
#include <aclapi.h>
#include <sddl.h>

#include "windows/windows_test_support.h"

// Our names must reach the compiler as written wherever the gateway is included.
#if defined(GetObject) || defined(DeleteFile) || defined(CreateProcess) || defined(GetUserName) || \
    defined(GetComputerName) || defined(ERROR) || defined(Yield)
#error "tools/windows.h must remove the generic Win32 macros that collide with our names"
#endif

namespace {

using oskel::test::AllowedSids;
using oskel::test::OwnSid;
using oskel::test::TempDir;
using oskel::test::WriteFile;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(WindowsHashes, DigestsInTheirLetterCase) {
  struct Case {
    const char* name;
    std::string content;
    const char* md5;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {"empty", "", "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read: the digests must run across the chunks.
      {"200000 bytes", Pattern(200000), "415D6E662118C229C6AD3F950C24702A",
       "4FA3B414B52F18A8B007ACC492540659F310282D",
       "e24bc62381f1224fbbb74688663f8f9743b9680b193edd666835e97b06e730eb"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.File(std::string(c.name) + ".bin");
    WriteFile(path, c.content);
    EXPECT_EQ(Ttools::HashMD5(path), c.md5) << c.name;
    EXPECT_EQ(Ttools::GetFileSHA1Hash(path), c.sha1) << c.name;
    EXPECT_EQ(Ttools::GetFileSHA256Hash(path), c.sha256) << c.name;
  }
}

TEST(WindowsHashes, NoFileAndAFolderGiveTheFailureValues) {
  TempDir dir;
  const std::string missing = dir.File("missing.exe");
  EXPECT_EQ(Ttools::HashMD5(missing), "No hash");
  EXPECT_EQ(Ttools::GetFileSHA1Hash(missing), "");
  EXPECT_EQ(Ttools::GetFileSHA256Hash(missing), "");
  EXPECT_EQ(Ttools::GetFileSigner(missing), "none");

  EXPECT_EQ(Ttools::HashMD5(dir.path()), "No hash");  // a folder is no file
  EXPECT_EQ(Ttools::GetFileSHA1Hash(dir.path()), "");
  EXPECT_EQ(Ttools::GetFileSHA256Hash(dir.path()), "");
}

TEST(WindowsHashes, OtherProgramsHoldingTheFile) {
  // The read shares write and delete, so a program that has the file open (and one that opens it
  // while we read) is never refused because of us; only a holder that shares no reading keeps us
  // out, and the writer probe says "busy" for that one alone (the enrichment pass waits for it).
  struct Case {
    const char* name;
    DWORD access;
    DWORD share;
    bool hashed;
  } cases[] = {
      {"writer sharing read and write", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"writer sharing read", GENERIC_WRITE, FILE_SHARE_READ, true},
      {"deleter", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"exclusive writer", GENERIC_WRITE, 0, false},
  };
  TempDir dir;
  const std::string path = dir.File("held.log");
  WriteFile(path, "abc");
  for (const Case& c : cases) {
    oskel::win::TUniqueHandle holder(::CreateFileW(oskel::win::Utf8ToWide(path).c_str(), c.access,
                                                   c.share, nullptr, OPEN_EXISTING,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder.valid()) << c.name;
    EXPECT_EQ(oskel::ProbeFileWriters(path),
              c.hashed ? oskel::TFileWriters::kNone : oskel::TFileWriters::kBusy)
        << c.name;
    if (c.hashed) {
      EXPECT_EQ(Ttools::HashMD5(path), "900150983CD24FB0D6963F7D28E17F72") << c.name;
      EXPECT_EQ(Ttools::GetFileSHA1Hash(path), "A9993E364706816ABA3E25717850C26C9CD0D89D")
          << c.name;
      continue;
    }
    EXPECT_EQ(Ttools::HashMD5(path), "No hash") << c.name;
    EXPECT_THROW(Ttools::GetFileSHA1Hash(path), EToolsError) << c.name;
    EXPECT_EQ(Ttools::GetFileSHA256Hash(path), "") << c.name;
    oskel::FileDigests d = oskel::HashFileOnce(path);
    EXPECT_EQ(d.state, oskel::FileDigests::TState::Unreadable) << c.name;
    EXPECT_NE(d.error.find("(error 32)"), std::string::npos) << d.error;  // sharing violation
  }
}

TEST(WindowsSigner, UnsignedFilesGiveNone) {
  TempDir dir;
  WriteFile(dir.File("plain.txt"), "not a program");
  // This test program is built here and never signed.
  for (const std::string& path :
       {oskel::test::OwnExePath(), dir.File("plain.txt"), dir.File("missing.exe"), std::string()}) {
    EXPECT_EQ(Ttools::GetFileSigner(path), "none") << path;
  }
}

// The sensor's own files (the database, its write-ahead log and index, the log) are for
// LocalSystem, the Administrators and the account that made them only.
TEST(WindowsFiles, TheSensorsFilesAreOwnerOnly) {
  TempDir dir;
  const std::string db = dir.File("data.db");
  oskel::Status st;
  std::unique_ptr<TStoreConnection> conn =
      TStoreConnection::Open(db, TConfigDefaults::Windows, &st);
  ASSERT_TRUE(conn) << st.message();
  TDatabase store(*conn, nullptr);
  ASSERT_TRUE(store.SaveLogs("Event", "Create File", "t", "{}", "", "no", 1));
  store.Flush();  // the WAL is in use
  ASSERT_TRUE(oskel::AppendToFile(dir.File("log.txt"), "line\r\n", false).ok());
  const std::string me = OwnSid();
  ASSERT_FALSE(me.empty());
  std::vector<std::string> allowed = {"S-1-5-18", "S-1-5-32-544", me};
  for (const std::string& file : {db, db + "-wal", db + "-shm", dir.File("log.txt")}) {
    std::vector<std::string> sids;
    bool is_protected = false;
    ASSERT_TRUE(AllowedSids(file, &sids, &is_protected)) << file;
    if (!is_protected && oskel::test::RunningUnderWine()) {
      GTEST_SKIP() << "wine keeps no access list for " << file
                   << " (it stores one only where the file system takes extended attributes)";
    }
    EXPECT_TRUE(is_protected) << file << ": the folder's list must not be inherited";
    for (const std::string& sid : sids) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), sid), allowed.end())
          << file << " allows " << sid;
    }
    EXPECT_NE(std::find(sids.begin(), sids.end(), me), sids.end()) << file;
  }
  // An existing file keeps the list it has.
  const std::string theirs = dir.File("theirs.txt");
  WriteFile(theirs, "x");
  std::vector<std::string> before, after;
  bool p1 = false, p2 = false;
  ASSERT_TRUE(AllowedSids(theirs, &before, &p1));
  ASSERT_TRUE(oskel::AppendToFile(theirs, "y", false).ok());
  ASSERT_TRUE(AllowedSids(theirs, &after, &p2));
  EXPECT_EQ(before, after);
  EXPECT_EQ(p1, p2);
}

// The folders the sensor makes for its store and log get their own access list, protected from
// their parent's (under ProgramData ordinary users may create files): SYSTEM, the Administrators
// and the account that made them. Before, they inherited the parent's list.
TEST(WindowsFiles, TheFoldersTheSensorMakesHaveAProtectedListOfTheirOwn) {
  TempDir dir;
  // The log is checked on its handle, after the open: a folder at its name is refused.
  ASSERT_TRUE(::CreateDirectoryW(oskel::win::Utf8ToWide(dir.File("log.txt")).c_str(), nullptr));
  EXPECT_FALSE(oskel::AppendToOwnFile(dir.File("log.txt"), "x\r\n", false).ok());
  const std::string file = dir.File("state\\oskel\\data.db");
  ASSERT_TRUE(oskel::EnsureParentDirectory(file).ok());
  for (const std::string& folder : {dir.File("state"), dir.File("state\\oskel")}) {
    std::string note;
    oskel::test::ExpectSensorFolderList(folder, &note);
    if (!note.empty()) std::printf("note: %s\n", note.c_str());
  }
}

TEST(WindowsLog, LinesAreWrittenInTheAnsiCodePageWithCrLf) {
  if (::GetACP() != 1252) {
    GTEST_SKIP() << "the bytes expected here are those of code page 1252; this system's ANSI "
                    "code page is "
                 << ::GetACP();
  }
  TempDir dir;
  const std::string path = dir.File("log.txt");
  Ttools::SaveLog(path, "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD", false);  // "café € 中"
  Ttools::SaveLog(path, "", false);
  Ttools::SaveLog(path, "two\nlines", false);
  // é and € exist in 1252; 中 does not and becomes its replacement character. A line break inside
  // a text is escaped: one call is one line.
  EXPECT_EQ(oskel::test::ReadFile(path), "caf\xE9 \x80 ?\r\n\r\ntwo\\nlines\r\n");
}

TEST(WindowsText, Utf8AndUtf16RoundTrip) {
  const std::string cases[] = {
      "",
      "plain",
      "Zo\xC3\xAB",
      "\xE4\xB8\xAD\xE6\x96\x87",
      "\xF0\x9F\x98\x80 outside the basic plane",  // a surrogate pair in UTF-16
      std::string("nul\0inside", 10),
  };
  for (const std::string& s : cases) {
    EXPECT_EQ(oskel::win::WideToUtf8(oskel::win::Utf8ToWide(s)), s) << s;
  }
  EXPECT_EQ(oskel::win::Utf8ToWide("\xF0\x9F\x98\x80").size(), 2u);
  const std::string invalid = std::string("a\xFF") + "b";
  EXPECT_EQ(oskel::win::Utf8ToWide(invalid), std::wstring(L"a\xFFFD") + L"b");  // U+FFFD
}

TEST(WindowsErrors, MessagesAreOneLineWithTheCode) {
  const std::string known = oskel::win::Win32ErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_NE(known.find("(error 2)"), std::string::npos) << known;
  EXPECT_GT(known.size(), std::string(" (error 2)").size()) << known;
  EXPECT_EQ(known.find_first_of("\r\n"), std::string::npos) << known;
  EXPECT_EQ(oskel::win::Win32ErrorText(0x2FFFFFFF), "unknown error (error 805306367)");
}

TEST(WindowsHandles, OwnersCloseOnceAndMoveOwnership) {
  HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  DWORD flags = 0;
  {
    oskel::win::TUniqueHandle first(raw);
    oskel::win::TUniqueHandle second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    EXPECT_TRUE(::GetHandleInformation(raw, &flags));
  }
  EXPECT_FALSE(::GetHandleInformation(raw, &flags)) << "closed when its owner went";

  oskel::win::TUniqueHandle invalid(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(invalid.valid());  // CreateFileW's failure value is never closed
}

}  // namespace
