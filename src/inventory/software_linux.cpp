// Installed programs on Linux: the packages dpkg or rpm holds as installed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "inventory/facts_linux.h"

namespace oskel::inventory {

namespace {

constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
constexpr const char* kRpmPrograms[] = {"/usr/bin/rpm", "/bin/rpm"};
// rpm gets 60 s to finish, and output past 16 MiB (16 << 20) is read and dropped.
constexpr int kRpmTimeoutMs = 60000;
constexpr size_t kMaxOutputBytes = 16 << 20;

// Owns a pipe closed on destruction; O_CLOEXEC keeps both ends out of the child except the stdout
// duplicate. On failure both descriptors are -1 and ok() is false.
class TPipe {
 public:
  TPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~TPipe() {
    CloseWriteEnd();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // Setting -1 makes a second call, and the destructor, skip the close.
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

class TSpawnActions {
 public:
  TSpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~TSpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  TSpawnActions(const TSpawnActions&) = delete;
  TSpawnActions& operator=(const TSpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads `fd` until end of file or the deadline; false when the deadline passed first.
bool ReadAll(int fd, std::chrono::steady_clock::time_point deadline, std::string* out) {
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The remaining time is recomputed each pass, so EINTR retries and many reads share one
    // deadline.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: the child closed its stdout.
    if (got <= 0) return true;
    // Past the cap the output is drained and dropped, so the program is not blocked on a full pipe.
    if (out->size() < kMaxOutputBytes) out->append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<std::vector<std::string>> ProgramOutputLines(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           int timeout_ms) {
  TPipe pipe;
  if (!pipe.ok()) return std::nullopt;
  TSpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on stdout loses close-on-exec while the pipe's own descriptors keep it.
  posix_spawn_file_actions_adddup2(actions.get(), pipe.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A fixed environment: the output does not depend on the service's locale or search path.
  char path_env[] = "PATH=/usr/bin:/bin";
  char lang_env[] = "LC_ALL=C";
  char* envp[] = {path_env, lang_env, nullptr};

  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp) != 0) {
    return std::nullopt;
  }
  // The parent's write end must close, or the read end never sees end of file and every run waits
  // out the deadline.
  pipe.CloseWriteEnd();
  std::string output;
  const bool finished =
      ReadAll(pipe.read_end(),
              std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms), &output);
  // A child past the deadline is killed; in every case it is then reaped so it does not stay a
  // zombie.
  if (!finished) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout, a signal or a nonzero exit discards all output.
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    // Empty lines are dropped: "a\n\nb" gives {"a", "b"}.
    if (end > start) lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> InstalledPackages() {
  // A readable dpkg status file decides alone, even when it lists nothing; rpm is tried only when
  // it cannot be read.
  if (std::optional<std::string> status = ReadTextFile(kDpkgStatus)) {
    return InstalledDpkgPackages(*status);
  }
  for (const char* rpm : kRpmPrograms) {
    if (access(rpm, X_OK) != 0) continue;
    std::optional<std::vector<std::string>> names =
        ProgramOutputLines(rpm, {"-qa", "--queryformat", "%{NAME}\n"}, kRpmTimeoutMs);
    // Only the first executable rpm path is run; its failure gives an empty list.
    return names.value_or(std::vector<std::string>{});
  }
  return {};
}

}  // namespace oskel::inventory
