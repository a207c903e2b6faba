// The plain program the sensor's file reading is measured against: one open, one read in 64 KiB
// chunks, the three OpenSSL EVP digests of each chunk; with `type`, also libmagic's MIME type of
// the first chunk (a handle loaded once per thread).
#pragma once

#include <fcntl.h>
#include <magic.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <string>
#include <vector>

inline bool PlainThreeDigests(const std::string& path, bool type = false) {
  static const EVP_MD* md[3] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
  thread_local EVP_MD_CTX* ctx[3] = {EVP_MD_CTX_new(), EVP_MD_CTX_new(), EVP_MD_CTX_new()};
  thread_local std::vector<unsigned char> buf(64 * 1024);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  for (int i = 0; i < 3; ++i) EVP_DigestInit_ex2(ctx[i], md[i], nullptr);
  ssize_t n;
  bool typed = !type;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
    for (EVP_MD_CTX* c : ctx) EVP_DigestUpdate(c, buf.data(), static_cast<size_t>(n));
    if (!typed) {
      thread_local magic_t magic = [] {
        magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
        magic_load(m, nullptr);
        return m;
      }();
      typed = magic_buffer(magic, buf.data(), static_cast<size_t>(n)) != nullptr;
    }
  }
  close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = n == 0 && typed;
  for (EVP_MD_CTX* c : ctx) ok = EVP_DigestFinal_ex(c, out, &len) == 1 && ok;
  return ok;
}
