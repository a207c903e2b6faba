// HashFileOnce and DescribeFileContent with OpenSSL's EVP digests and libmagic, remembered per
// file version.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "tools/content_file_linux.h"
#include "tools/file_reads.h"
#include "tools/file_version_cache.h"
#include "tools/hashes.h"
#include "tools/mime_linux.h"
#include "tools/mount_walk_linux.h"
#include "tools/procfs_linux.h"

namespace oskel {

namespace {

using TMdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Fetched once: an implicit fetch on every EVP_DigestInit costs more than hashing a small file.
const EVP_MD* Md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md;  // kept for the life of the process
}
const EVP_MD* MD5() {
  static const EVP_MD* md = Md("MD5");
  return md;
}
const EVP_MD* SHA1() {
  static const EVP_MD* md = Md("SHA1");
  return md;
}
const EVP_MD* SHA256() {
  static const EVP_MD* md = Md("SHA256");
  return md;
}

std::string Hex(const unsigned char* bytes, unsigned int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

constexpr auto Failed = &FileDigests::Failed;

RFileVersion VersionOf(const struct stat& st) {
  return RFileVersion{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec};
}

// The three digests of the open file `fd`, read once from its start, at most FileReadCap() bytes;
// its first kMimeHeadBytes go to `head`.
FileDigests HashOpenFile(const std::string& path, int fd, std::string* head) {
  const EVP_MD* algos[3] = {MD5(), SHA1(), SHA256()};
  TMdCtx ctx[3] = {TMdCtx(EVP_MD_CTX_new(), &EVP_MD_CTX_free),
                   TMdCtx(EVP_MD_CTX_new(), &EVP_MD_CTX_free),
                   TMdCtx(EVP_MD_CTX_new(), &EVP_MD_CTX_free)};
  for (int i = 0; i < 3; ++i) {
    if (!algos[i] || !ctx[i] || EVP_DigestInit_ex2(ctx[i].get(), algos[i], nullptr) != 1) {
      return Failed(FileDigests::TState::Unreadable,
                    "cannot hash " + path + ": OpenSSL digest setup failed");
    }
  }

  // 64 KiB stays below malloc's mmap threshold: no map/unmap per file.
  constexpr size_t kChunk = 64 * 1024;
  static_assert(kChunk >= kMimeHeadBytes);
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
  const uint64_t cap = FileReadCap();
  uint64_t total = 0;
  for (bool first = true;; first = false) {
    if (FileReadsStopped()) return FileDigests::Stopped(path);
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(FileDigests::TState::Unreadable,
                    "cannot read " + path + ": " + procfs::ErrorText(errno));
    }
    total += static_cast<uint64_t>(n);
    if (total > cap)
      return FileDigests::TooLargeToHash(path,
                                         "more than " + SizeText(cap) + " (it grew while read)");
    if (first) head->assign(reinterpret_cast<const char*>(buf.get()), static_cast<size_t>(n));
    for (auto& c : ctx) EVP_DigestUpdate(c.get(), buf.get(), static_cast<size_t>(n));
  }

  FileDigests d;
  d.state = FileDigests::TState::Hashed;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string* out[3] = {&d.md5, &d.sha1, &d.sha256};
  for (int i = 0; i < 3; ++i) {
    if (EVP_DigestFinal_ex(ctx[i].get(), md, &len) != 1) {
      return Failed(FileDigests::TState::Unreadable,
                    "cannot hash " + path + ": OpenSSL digest failed");
    }
    *out[i] = Hex(md, len);
  }
  return d;
}

}  // namespace

FileContent DescribeFileContent(const std::string& path) {
  // A version already described is known from one stat, without opening the file.
  struct stat seen {};
  if (StatOnItsMount(path, &seen) == 0 && S_ISREG(seen.st_mode)) {
    if (std::optional<FileContent> known = KnownFileContent(seen)) return *known;
  }
  FileContent content;
  if (FileReadsStopped()) {
    content.digests = FileDigests::Stopped(path);
    return content;
  }
  procfs::TFd fd;
  struct stat before {};
  content.digests = OpenContentFile(path, &fd, &before);
  if (!content.digests.ok()) return content;
  return DescribeOpenContentFile(path, fd.get(), before);
}

std::optional<FileContent> KnownFileContent(const struct stat& st) {
  return FileContentCache().Find(VersionOf(st));
}

FileContent DescribeOpenContentFile(const std::string& path, int fd, const struct stat& before) {
  FileContent content;
  if (FileReadsStopped()) {
    content.digests = FileDigests::Stopped(path);
    return content;
  }
  if (static_cast<uint64_t>(before.st_size) > FileReadCap()) {
    content.digests =
        FileDigests::TooLargeToHash(path, SizeText(static_cast<uint64_t>(before.st_size)));
    return content;
  }
  const RFileVersion version = VersionOf(before);
  // Two events of one file (its creation and its write) are often described at the same time by
  // two threads of the pass: the second waits for the first's read instead of reading it again.
  TFileVersionCache::TClaim claim;
  if (std::optional<FileContent> known = FileContentCache().FindOrClaim(version, &claim)) {
    return *known;
  }

  std::string head;
  content.digests = HashOpenFile(path, fd, &head);
  if (!content.digests.ok()) return content;
  content.mime = MimeOfContent(fd, head, static_cast<uint64_t>(before.st_size));
  // A file written while it was read is described as read, but not remembered: its next version
  // may carry the same times (a write within the file system's time granularity).
  struct stat after {};
  if (::fstat(fd, &after) == 0 && VersionOf(after) == version) {
    FileContentCache().Put(version, content);
  }
  return content;
}

FileDigests HashFileOnce(const std::string& path) { return DescribeFileContent(path).digests; }

}  // namespace oskel
