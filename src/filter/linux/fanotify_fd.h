// An owned file descriptor: closed when the owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace oskel::fanotify {

class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : fd_(fd) {}
  ~TUniqueFd() { reset(); }
  // The source is left at -1, so only one owner closes the descriptor.
  TUniqueFd(TUniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TUniqueFd& operator=(TUniqueFd&& o) noexcept {
    // Without this check, a self-move would close the descriptor it keeps.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    // Negative values are never closed; -1 means none is held.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace oskel::fanotify
