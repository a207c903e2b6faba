// File hashes on Linux: known digests, one read for three digests, and the failure values of each
// operation for what is not a readable regular file, for a file above the cap and for a read a stop
// ends. Nothing here may block or read without end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "linux/tools_unprivileged.h"
#include "store/UDatabase.h"
#include "support/test_support.h"
#include "tools/Utools.h"
#include "tools/file_reads.h"
#include "tools/hashes.h"
#include "tools/mime_linux.h"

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

// Sets the read cap for one test and puts back the default and a running state after it.
class TReadLimits {
 public:
  explicit TReadLimits(uint64_t cap) { oskel::SetFileReadCap(cap); }
  ~TReadLimits() {
    oskel::SetFileReadCap(oskel::kDefaultFileReadCap);
    oskel::ResumeFileReads();
  }
};

// A file of `bytes` bytes of holes: no disk used, any size.
std::string Sparse(const oskel::test::TempDir& dir, const char* name, off_t bytes) {
  const std::string path = dir.File(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(ftruncate(fd, bytes), 0);
  close(fd);
  return path;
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

// Files of kernel file systems are regular files whose reads never end (/proc/self/pagemap reads
// as 256 GiB) or have side effects; a link to one is no way around the check.
TEST(ToolsHashes, AFifoADeviceOrAKernelFileNeverBlocksAndCountsAsUnreadable) {
  oskel::test::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A writer on the FIFO lets a blocked open or read return, should the hash ever block.
  auto unblock = [&] {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  };
  ASSERT_EQ(symlink("/proc/self/pagemap", dir.File("pagemap-link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.File("zero-link").c_str()), 0);
  ASSERT_EQ(symlink("/sys/kernel/uevent_seqnum", dir.File("sysfs-link").c_str()), 0);
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {fifo, "not a regular file"},         {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},  {dir.File("zero-link"), "not a regular file"},
      {"/proc/self/pagemap", "procfs"},     {"/proc/self/status", "procfs"},
      {dir.File("pagemap-link"), "procfs"}, {dir.File("sysfs-link"), "sysfs"},
  };
  for (const Case& c : cases) {
    const std::string& path = c.path;
    if (access(path.c_str(), R_OK) != 0) {
      std::cout << "not here, not checked: " << path << std::endl;
      continue;
    }
    WithinDeadline(
        [&] {
          const FileDigests d = oskel::HashFileOnce(path);
          EXPECT_EQ(d.state, FileDigests::TState::Unreadable) << path;
          EXPECT_NE(d.error.find(path), std::string::npos) << d.error;
          EXPECT_NE(d.error.find(c.why), std::string::npos) << d.error;
          // Nor is a kernel file read for its type.
          if (std::string(c.why) != "not a regular file") EXPECT_EQ(oskel::MimeOfPath(path), "");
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

// A file above the cap is not read: its digests take their failure values without failing the
// SHA-1 operation (the record or event is kept), and the reason names the size and the cap.
TEST(ToolsHashes, AFileAboveTheCapIsNotReadAndTheReasonSaysWhy) {
  oskel::test::TempDir dir;
  TReadLimits limits(1 << 20);
  const std::string at_cap = Sparse(dir, "at-cap", 1 << 20);
  EXPECT_TRUE(oskel::HashFileOnce(at_cap).ok());
  struct Case {
    std::string path;
    const char* says;
  } cases[] = {
      {Sparse(dir, "over-cap", (1 << 20) + 1), "is 1048577 bytes, above the cap of 1 MiB"},
      {Sparse(dir, "huge", 10ll << 30), "is 10240 MiB, above the cap of 1 MiB"},
  };
  for (const Case& c : cases) {
    WithinDeadline(
        [&] {
          const FileDigests d = oskel::HashFileOnce(c.path);
          EXPECT_EQ(d.state, FileDigests::TState::TooLarge) << c.path;
          EXPECT_EQ(d.error, c.path + " " + c.says + " read to hash a file (hash_max_mb)");
          EXPECT_EQ(Ttools::HashMD5(c.path), "No hash");
          EXPECT_EQ(Ttools::GetFileSHA1Hash(c.path), "");
          EXPECT_EQ(Ttools::GetFileSHA256Hash(c.path), "");
        },
        [] {}, c.path.c_str());
  }
}

// A stop ends a read in progress within a chunk, and every later read at once, until reads
// resume. Read whole, the file below takes about half a minute.
TEST(ToolsHashes, AStopEndsAReadInProgress) {
  oskel::test::TempDir dir;
  TReadLimits limits(64ull << 30);
  const std::string huge = Sparse(dir, "huge", 10ll << 30);
  const std::string small = dir.File("small");
  oskel::test::WriteFile(small, "abc");
  auto read = std::async(std::launch::async, [&] { return oskel::HashFileOnce(huge); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  oskel::StopFileReads();
  // Generous: a chunk is 64 KiB; the whole file would take tens of seconds.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the read did not see the stop";
  const FileDigests cut = read.get();
  EXPECT_EQ(cut.state, FileDigests::TState::Unreadable);
  EXPECT_EQ(cut.error, "cannot read " + huge + ": the sensor is stopping");
  EXPECT_EQ(oskel::HashFileOnce(small).error, "cannot read " + small + ": the sensor is stopping");
  oskel::ResumeFileReads();
  EXPECT_TRUE(oskel::HashFileOnce(small).ok());
}

// The store's own files are never opened to describe them: a close of any descriptor of a file
// drops every POSIX lock the process holds on it, and without its -shm lock another connection
// would reset the memory the store has mapped (the sensor died of SIGBUS in a write storm).
TEST(ToolsHashes, AnOpenStoresFilesAreNotOpenedAndKeepTheirLocks) {
  oskel::test::TempDir dir;
  const std::string db = dir.File("data.db");
  oskel::Status st;
  std::unique_ptr<TStoreConnection> store = TStoreConnection::Open(db, TConfigDefaults::Linux, &st);
  ASSERT_TRUE(store) << st.message();
  for (const std::string& path : {db, db + "-wal", db + "-shm"}) {
    const FileDigests d = oskel::DescribeFileContent(path).digests;
    EXPECT_EQ(d.state, FileDigests::TState::Unreadable) << path;
    EXPECT_NE(d.error.find("the sensor's own store"), std::string::npos) << d.error;
  }
  // Another process still meets the store's lock on its -shm.
  const pid_t child = fork();
  if (child == 0) {
    int fd = open((db + "-shm").c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    _exit(fd >= 0 && fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the -shm lock was dropped";

  store.reset();
  EXPECT_EQ(oskel::DescribeFileContent(db).digests.state, FileDigests::TState::Hashed)
      << "a closed store's file is described like any other";
}
