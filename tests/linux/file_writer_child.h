// A child process that holds a file open the way a test asks, for the tests of the writer probe
// and of the enrichment pass that waits for writers. Forked, it makes only system calls (the test
// process has threads): open, then each piece written after the pause, a byte to the parent
// after each step, and the descriptor held until the parent says "close".
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace oskel::test {

class TFileWriterChild {
 public:
  struct RPlan {
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
    const char* data = nullptr;  // written in `pieces` pieces of `piece` bytes
    size_t piece = 0;
    int pieces = 0;
    long pause_ms = 0;        // before each piece
    bool map_shared = false;  // keep a shared writable mapping and close the descriptor
  };
  // A new file written with `bytes` (kept alive by the caller) in one piece, held open after.
  static RPlan OnePiece(const std::string& bytes) {
    RPlan plan;
    plan.data = bytes.data();
    plan.piece = bytes.size();
    plan.pieces = 1;
    return plan;
  }

  // Starts the child on `path`; returns once it has opened the file (ok() false when it could not).
  TFileWriterChild(const std::string& path, const RPlan& plan) {
    if (::pipe(to_parent_) != 0 || ::pipe(to_child_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) RunChild(path, plan);
    ::close(to_parent_[1]);
    ::close(to_child_[0]);
    ok_ = pid_ > 0 && Step();  // the open
  }
  ~TFileWriterChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {to_parent_[0], to_child_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  TFileWriterChild(const TFileWriterChild&) = delete;
  TFileWriterChild& operator=(const TFileWriterChild&) = delete;

  bool ok() const { return ok_; }
  // Waits for the child's next step (a piece written); false when it failed or ended.
  bool Step() {
    char c = 0;
    return ::read(to_parent_[0], &c, 1) == 1 && c == '+';
  }
  // Tells the child to close the file and end; true once it has ended well.
  bool Close() {
    if (pid_ <= 0 || ::write(to_child_[1], "c", 1) != 1) return false;
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  [[noreturn]] void RunChild(const std::string& path, const RPlan& plan) {
    ::close(to_parent_[0]);
    ::close(to_child_[1]);
    const int out = to_parent_[1];
    int fd = ::open(path.c_str(), plan.flags | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(1);
    if (plan.map_shared) {
      if (::ftruncate(fd, 4096) != 0 ||
          ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) {
        ::_exit(2);
      }
      ::close(fd);
      fd = -1;
    }
    if (::write(out, "+", 1) != 1) ::_exit(3);
    for (int i = 0; i < plan.pieces; ++i) {
      const struct timespec pause = {plan.pause_ms / 1000, (plan.pause_ms % 1000) * 1000000};
      ::nanosleep(&pause, nullptr);
      for (size_t done = 0; done < plan.piece;) {
        ssize_t n = ::write(fd, plan.data + i * plan.piece + done, plan.piece - done);
        if (n <= 0) ::_exit(4);
        done += static_cast<size_t>(n);
      }
      if (::write(out, "+", 1) != 1) ::_exit(3);
    }
    char c = 0;
    if (::read(to_child_[0], &c, 1) != 1) ::_exit(5);
    if (fd >= 0 && ::close(fd) != 0) ::_exit(6);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_parent_[2] = {-1, -1};
  int to_child_[2] = {-1, -1};
  bool ok_ = false;
};

}  // namespace oskel::test
