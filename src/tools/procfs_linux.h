// Small readers of /proc and an owning file descriptor, shared by the Linux identity helpers and
// the kit's Linux process source. Nothing here throws; failures come back as an errno value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oskel::procfs {

// Owns one file descriptor; closes it when destroyed or reset.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { reset(); }
  TFd(TFd&& other) noexcept : fd_(other.release()) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The whole content of a (small, pseudo) file, read until end of file. 0 on success, else errno.
int ReadWholeFile(const std::string& path, std::string* out);
// The target of a symbolic link, whatever its length. 0 on success, else errno.
int ReadLink(const std::string& path, std::string* out);

// "/proc/<pid>/<leaf>".
std::string PidPath(uint32_t pid, std::string_view leaf);

// The text after "<key>:" on the line of /proc/PID/status that starts with it, without the
// surrounding blanks; "" when the line is absent. `status` is the file's content.
std::string StatusField(std::string_view status, std::string_view key);
// The first decimal number of a status field ("0\t0\t0\t0" gives 0). false when there is none.
bool StatusNumber(std::string_view status, std::string_view key, uint32_t* value);

// The system's message for an errno value (thread-safe).
std::string ErrorText(int err);

// The arguments of a process (NUL separated, as /proc/PID/cmdline and the new image's memory hold
// them) joined by single spaces, as ps shows them. An argument holding a blank, a quote or a
// control character, or an empty one, is written as a POSIX shell would quote it, in single
// quotes ('a b', 'it'\''s', ''), so "echo 'a b'" and "echo a b" read apart while a command line
// without such arguments reads as ps shows it. `cut`: the capture kept only the first raw.size()
// bytes of a longer list; the text then ends with " [cut at N bytes]" after the partial argument.
// A text that does not end with NUL and was not cut was rewritten by its process (setproctitle):
// it is shown as it stands, NULs as blanks, unquoted.
std::string JoinCommandLine(std::string_view raw, bool cut = false);

}  // namespace oskel::procfs
