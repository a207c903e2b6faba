/*
 * Implements the /proc helpers: an owning descriptor, file and link readers that return errno
 * rather than throwing, parsers for the "key:" lines of status files, and the joining of a
 * NUL-separated argument list into one line. The argument joining uses POSIX shell quoting where
 * an argument needs it.
 */
#include "tools/procfs_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace oskel::procfs {

void TFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// `out` is cleared only after the open succeeds, so a failed open leaves it untouched. A read
// error returns errno with the bytes read so far kept. EINTR is retried.
int ReadWholeFile(const std::string& path, std::string* out) {
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return errno;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

int ReadLink(const std::string& path, std::string* out) {
  // readlink does not say whether it truncated: grow until the answer is shorter than the buffer.
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      out->assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    // The buffer grows 256, 1024, 4096 … up to 1 MiB (256 * 4^5). A link still filling that gives
    // ENAMETOOLONG.
    if (buf.size() >= (1u << 20)) return ENAMETOOLONG;
    buf.resize(buf.size() * 4);
  }
}

std::string PidPath(uint32_t pid, std::string_view leaf) {
  std::string p = "/proc/" + std::to_string(pid) + "/";
  p += leaf;
  return p;
}

std::string StatusField(std::string_view status, std::string_view key) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    // The key must be followed directly by ':', so "Uid" does not match a "Uidx:" line. The first
    // matching line wins.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view v = line.substr(key.size() + 1);
      size_t b = v.find_first_not_of(" \t");
      if (b == std::string_view::npos) return "";
      size_t e = v.find_last_not_of(" \t");
      return std::string(v.substr(b, e - b + 1));
    }
    at = end + 1;
  }
  return "";
}

bool StatusNumber(std::string_view status, std::string_view key, uint32_t* value) {
  std::string text = StatusField(status, key);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  // The number must end the text or be followed by a tab or blank: "12abc" fails. A value too
  // large for uint32_t also fails.
  return ec == std::errc() && ptr != text.data() && (ptr == end || *ptr == '\t' || *ptr == ' ');
}

std::string ErrorText(int err) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not live in `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

namespace {

bool NeedsQuotes(std::string_view arg) {
  if (arg.empty()) return true;
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    // Blanks, control bytes, DEL and both quote kinds force quoting. Bytes of 0x80 and up do not,
    // so UTF-8 text stays bare.
    if (u <= ' ' || u == 0x7f || c == '\'' || c == '"') return true;
  }
  return false;
}

void AppendArgument(std::string_view arg, std::string* out) {
  if (!NeedsQuotes(arg)) {
    out->append(arg);
    return;
  }
  out->push_back('\'');
  for (char c : arg) {
    if (c == '\'') {
      out->append("'\\''");  // close, an escaped quote, reopen
    } else {
      out->push_back(c);
    }
  }
  out->push_back('\'');
}

}  // namespace

std::string JoinCommandLine(std::string_view raw, bool cut) {
  std::string out;
  if (raw.empty()) return out;
  // An argument list normally ends with NUL; one that does not and was not cut is treated as a
  // title.
  if (!cut && raw.back() != '\0') {  // rewritten by the process: a title, not an argument list
    out.assign(raw);
    for (char& c : out) {
      if (c == '\0') c = ' ';
    }
    return out;
  }
  const size_t bytes = raw.size();
  // One trailing NUL is dropped so it does not yield an empty last argument. For example, "echo\0a
  // b\0" becomes "echo 'a b'".
  if (raw.back() == '\0') raw.remove_suffix(1);
  out.reserve(raw.size() + 8);
  for (size_t at = 0;;) {
    // When no NUL follows, find returns npos, which the min clamps to the end of the text.
    const size_t end = std::min(raw.find('\0', at), raw.size());
    if (at != 0) out.push_back(' ');
    AppendArgument(raw.substr(at, end - at), &out);
    if (end >= raw.size()) break;
    at = end + 1;
  }
  // `bytes` was taken before the trailing NUL was removed, so it reports the size captured.
  if (cut) out += " [cut at " + std::to_string(bytes) + " bytes]";
  return out;
}

}  // namespace oskel::procfs
