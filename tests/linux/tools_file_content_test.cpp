// What one read of a file tells (digests and MIME type) and its memory per file version: a file
// that changed is always read again, whatever its times say; the MIME type from the bytes read is
// libmagic's answer for the whole file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tools/file_version_cache.h"
#include "tools/hashes.h"
#include "tools/mime_linux.h"

namespace {

using oskel::DescribeFileContent;
using oskel::FileContent;
using oskel::RFileVersion;
using oskel::TFileVersionCache;
using oskel::test::TempDir;
using oskel::test::WriteFile;

FileContent Hashed(const std::string& tag) {
  FileContent c;
  c.digests.state = oskel::FileDigests::TState::Hashed;
  c.digests.md5 = tag;
  return c;
}

TEST(FileVersionCache, FindsOnlyTheSameVersionAndDropsTheLeastRecentlyUsed) {
  TFileVersionCache cache(2);
  const RFileVersion a{1, 10, 100, 5, 6}, b{1, 11, 100, 5, 6}, c{1, 12, 100, 5, 6};
  cache.Put(a, Hashed("a"));
  cache.Put(b, Hashed("b"));
  for (RFileVersion other : {RFileVersion{2, 10, 100, 5, 6}, RFileVersion{1, 10, 101, 5, 6},
                             RFileVersion{1, 10, 100, 7, 6}, RFileVersion{1, 10, 100, 5, 7}}) {
    EXPECT_FALSE(cache.Find(other)) << "another device, size, mtime or ctime is another file";
  }
  ASSERT_TRUE(cache.Find(a));  // a is now the most recently used
  cache.Put(c, Hashed("c"));
  EXPECT_FALSE(cache.Find(b));
  EXPECT_EQ(cache.Find(a)->digests.md5, "a");
  EXPECT_EQ(cache.Find(c)->digests.md5, "c");
}

TEST(FileVersionCache, AnAskerWaitsForTheReadUnderWayAndTakesItOverWhenItGaveNothing) {
  TFileVersionCache cache(4);
  const RFileVersion v{1, 10, 100, 5, 6};
  using namespace std::chrono_literals;
  for (bool first_read_gives : {true, false}) {
    SCOPED_TRACE(first_read_gives ? "the first read is remembered" : "the first read fails");
    cache.Clear();
    auto first = std::make_unique<TFileVersionCache::TClaim>();
    ASSERT_FALSE(cache.FindOrClaim(v, first.get()));
    std::future<std::optional<FileContent>> second = std::async(std::launch::async, [&] {
      TFileVersionCache::TClaim claim;
      std::optional<FileContent> found = cache.FindOrClaim(v, &claim);
      if (!found) cache.Put(v, Hashed("second"));
      return found;
    });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout)
        << "the second asker must wait while the version is being read";
    if (first_read_gives) cache.Put(v, Hashed("first"));
    first.reset();
    const std::optional<FileContent> got = second.get();
    if (first_read_gives) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->digests.md5, "first");
    } else {
      EXPECT_FALSE(got) << "nothing learnt: the second asker reads the file itself";
      EXPECT_EQ(cache.Find(v)->digests.md5, "second");
    }
  }
}

// libmagic's own answer for the whole file, as `file --mime-type -L` gives it.
std::string MagicFileAnswer(const std::string& path) {
  magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR);
  if (!m) return "";
  std::string answer;
  if (magic_load(m, nullptr) == 0) {
    const char* type = magic_file(m, path.c_str());
    answer = type ? type : "";
  }
  magic_close(m);
  return answer;
}

// Bytes this process has read so far (/proc/self/io rchar).
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(FileContent, ThreadsDescribingOneFileAtOnceReadItOnce) {
  TempDir dir;
  const std::string path = dir.File("big.bin");
  std::string bytes(32u << 20, '\0');
  std::mt19937_64 rng(7);
  for (char& c : bytes) c = static_cast<char>(rng());
  WriteFile(path, bytes);
  oskel::FileContentCache().Clear();
  const uint64_t before = BytesRead();
  std::vector<std::future<FileContent>> asks;
  for (int i = 0; i < 4; ++i) {
    asks.push_back(std::async(std::launch::async, [&] { return DescribeFileContent(path); }));
  }
  std::vector<std::string> sums;
  for (auto& ask : asks) sums.push_back(ask.get().digests.sha256);
  const uint64_t read = BytesRead() - before;
  for (const std::string& sum : sums) EXPECT_EQ(sum, sums[0]);
  EXPECT_FALSE(sums[0].empty());
  EXPECT_LT(read, bytes.size() * 3 / 2)
      << "4 threads read " << read << " bytes of a file of " << bytes.size();
}

TEST(FileContent, AFileRewrittenIsReadAgainEvenWithItsOldTimesRestored) {
  TempDir dir;
  const std::string path = dir.File("f.bin");
  WriteFile(path, std::string(5000, 'a'));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const FileContent first = DescribeFileContent(path);
  ASSERT_TRUE(first.digests.ok());
  EXPECT_EQ(DescribeFileContent(path).digests.sha256, first.digests.sha256);

  // Same size, the modification time put back: only the change time tells.
  WriteFile(path, std::string(5000, 'b'));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const FileContent second = DescribeFileContent(path);
  ASSERT_TRUE(second.digests.ok());
  EXPECT_NE(second.digests.sha256, first.digests.sha256);
  EXPECT_EQ(oskel::HashFileOnce(path).sha256, second.digests.sha256);
}

// libmagic reads the whole file (up to 7 MiB) through magic_file; the content type is taken from
// the first bytes the digests read. Both must agree, notably where the bytes alone do not tell.
TEST(FileContent, MimeFromTheBytesReadIsLibmagicsAnswerForTheFile) {
  TempDir dir;
  std::vector<std::string> files = {"/bin/sh", "/etc/passwd"};
  for (const char* lib :
       {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"}) {
    if (access(lib, R_OK) == 0) {
      files.push_back(lib);
      break;
    }
  }
  const std::vector<std::pair<std::string, std::string>> made = {
      {"empty", ""},
      {"script.sh", "#!/bin/sh\necho hi\n"},
      {"page.html", "<!DOCTYPE html><html><body>x</body></html>\n"},
      {"big.txt", std::string(200000, 'x') + "\n"},
      {"zeros.bin", std::string(70000, '\0')},
  };
  for (const auto& [name, bytes] : made) {
    WriteFile(dir.File(name), bytes);
    files.push_back(dir.File(name));
  }
  // A PIE executable is told from a shared library by its execute bits alone.
  std::ifstream sh("/bin/sh", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(sh)), std::istreambuf_iterator<char>());
  for (mode_t mode : {0644, 0755}) {
    const std::string copy = dir.File("sh-" + std::to_string(mode));
    WriteFile(copy, program);
    ASSERT_EQ(chmod(copy.c_str(), mode), 0);
    files.push_back(copy);
  }
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const FileContent c = DescribeFileContent(path);
    ASSERT_TRUE(c.digests.ok()) << c.digests.error;
    EXPECT_FALSE(c.mime.empty());
    EXPECT_EQ(c.mime, MagicFileAnswer(path));
    EXPECT_EQ(oskel::MimeOfPath(path), c.mime);
  }
}

TEST(FileContent, WhatCannotBeReadHasNoMimeTypeFromContent) {
  TempDir dir;
  EXPECT_EQ(DescribeFileContent(dir.File("missing")).mime, "");
  EXPECT_EQ(DescribeFileContent(dir.path()).mime, "");
  EXPECT_EQ(DescribeFileContent(dir.path()).digests.state, oskel::FileDigests::TState::Missing);
}

}  // namespace
