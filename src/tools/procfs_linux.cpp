#include "tools/procfs_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace oskel::procfs {

void TFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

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
  return ec == std::errc() && ptr != text.data() && (ptr == end || *ptr == '\t' || *ptr == ' ');
}

std::string ErrorText(int err) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not live in `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string JoinCommandLine(std::string_view raw) {
  // The kernel ends every argument with NUL; a process that rewrote its arguments may not.
  if (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string out(raw);
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return out;
}

}  // namespace oskel::procfs
