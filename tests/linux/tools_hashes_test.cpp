// File hashes on Linux: known digests, one read for three digests, and the failure values of each
// operation for what is not a readable regular file. Nothing here may block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "linux/tools_unprivileged.h"
#include "support/test_support.h"
#include "tools/Utools.h"
#include "tools/hashes.h"

namespace {

using oskel::FileDigests;

// Digest of `data` by OpenSSL's one-shot call, in lower-case hex.
std::string OneShot(const char* algo, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_get_digestbyname(algo), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static const char d[] = "0123456789abcdef";
    hex += d[md[i] >> 4];
    hex += d[md[i] & 15];
  }
  return hex;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs `f` with a deadline: a hash that blocks fails the test instead of hanging it. `unblock`
// is run when the deadline passes, so the blocked thread can finish.
template <class F>
void WithinDeadline(F f, const std::function<void()>& unblock, const char* what) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << what << " blocked";
    unblock();
  }
  done.get();
}

}  // namespace

TEST(ToolsHashes, KnownDigestsInEachOperationsLetterCase) {
  oskel::test::TempDir dir;
  std::string big(3 * 64 * 1024 + 17, '\0');  // crosses several read chunks
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 7));
  struct Case {
    const char* name;
    std::string content, md5, sha1, sha256;
  } cases[] = {
      {"empty", "", "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"big", big, Upper(OneShot("MD5", big)), Upper(OneShot("SHA1", big)), OneShot("SHA256", big)},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name);
    oskel::test::WriteFile(path, c.content);
    EXPECT_EQ(Ttools::HashMD5(path), c.md5) << c.name;
    EXPECT_EQ(Ttools::GetFileSHA1Hash(path), c.sha1) << c.name;
    EXPECT_EQ(Ttools::GetFileSHA256Hash(path), c.sha256) << c.name;
    const FileDigests once = oskel::HashFileOnce(path);
    ASSERT_TRUE(once.ok()) << once.error;
    EXPECT_EQ(oskel::MD5Text(once), c.md5);
    EXPECT_EQ(oskel::SHA1Text(once), c.sha1);
    EXPECT_EQ(oskel::SHA256Text(once), c.sha256);
  }
  // Through a symbolic link the target is hashed.
  ASSERT_EQ(symlink(dir.File("abc").c_str(), dir.File("link").c_str()), 0);
  EXPECT_EQ(Ttools::HashMD5(dir.File("link")), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(ToolsHashes, NothingThereOrADirectoryIsNoFile) {
  oskel::test::TempDir dir;
  for (const std::string& path :
       {dir.File("missing"), dir.File("missing/below"), dir.path(), std::string()}) {
    EXPECT_EQ(oskel::HashFileOnce(path).state, FileDigests::TState::Missing) << path;
    EXPECT_EQ(Ttools::HashMD5(path), "No hash") << path;
    EXPECT_EQ(Ttools::GetFileSHA1Hash(path), "") << path;
    EXPECT_EQ(Ttools::GetFileSHA256Hash(path), "") << path;
    EXPECT_EQ(Ttools::GetFileSigner(path), "none") << path;
  }
}

TEST(ToolsHashes, AFifoOrADeviceNeverBlocksAndCountsAsUnreadable) {
  oskel::test::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A writer on the FIFO lets a blocked open or read return, should the hash ever block.
  auto unblock = [&] {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  };
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    WithinDeadline(
        [&] {
          const FileDigests d = oskel::HashFileOnce(path);
          EXPECT_EQ(d.state, FileDigests::TState::Unreadable) << path;
          EXPECT_NE(d.error.find(path), std::string::npos) << d.error;
          EXPECT_EQ(Ttools::HashMD5(path), "No hash") << path;
          EXPECT_THROW(Ttools::GetFileSHA1Hash(path), EToolsError) << path;
          EXPECT_EQ(Ttools::GetFileSHA256Hash(path), "") << path;
        },
        unblock, path.c_str());
  }
}

TEST(ToolsHashes, AFileThatCannotBeOpenedIsUnreadable) {
  oskel::test::TempDir dir;
  const std::string path = dir.File("secret");
  oskel::test::WriteFile(path, "abc");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  int code = oskel::test::RunUnprivileged([&] {
    if (oskel::HashFileOnce(path).state != FileDigests::TState::Unreadable) return 1;
    if (Ttools::HashMD5(path) != "No hash") return 2;
    try {
      Ttools::GetFileSHA1Hash(path);
      return 3;
    } catch (const EToolsError&) {
    }
    if (Ttools::GetFileSHA256Hash(path) != "") return 4;
    return 0;
  });
  ASSERT_NE(code, -1) << "could not drop to the nobody account";
  EXPECT_EQ(code, 0) << "1: state, 2: MD5, 3: SHA-1 did not raise, 4: SHA-256";
}
