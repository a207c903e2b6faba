// Running oskel-collector (and the sensor) as child processes for the end-to-end tests. Every
// address is 127.0.0.1; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/clock.h"
#include "store/UDatabase.h"
#include "support/test_support.h"

namespace oskel::test {

inline const std::string kCollector = std::string(OSKEL_BINARY_DIR) + "/oskel-collector";

// The complete lines of `text`: the collector may be writing its files while a test reads them,
// and a last line without its newline is not there yet.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// A port on 127.0.0.1 that nothing listens on (bound and closed again).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A program run as a child process with its standard output and error in `output`; stopped with
// SIGTERM (SIGKILL after 5 s) when the object goes.
class TChildProcess {
 public:
  TChildProcess(std::vector<std::string> args, const std::string& output) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TChildProcess() { Stop(); }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Ends the program at once (SIGKILL): what a crash, the OOM killer or a power cut leaves.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Stops the program; its exit status (-1 when it did not exit normally or never ran).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 250 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // As a shell reports it: 128 + the signal that ended the program.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Stores one row in the database at `db_path` (created when missing), through the store itself.
inline void SaveRow(const std::string& db_path, const std::string& data,
                    const std::string& full_data) {
  oskel::Status st;
  std::unique_ptr<TStoreConnection> conn =
      TStoreConnection::Open(db_path, TConfigDefaults::Linux, &st);
  ASSERT_TRUE(conn) << st.message();
  TDatabase db(*conn, std::make_shared<oskel::TManualClock>());
  ASSERT_TRUE(
      db.SaveLogs("Event", "Create Process", "2024-05-01 13:07:09", data, "", full_data, 1));
}

// Three complete rows whose fields carry the markers "0", "1" and "2".
inline void SaveMarkers(const std::string& db_path) {
  for (int i = 0; i < 3; ++i) {
    SaveRow(db_path,
            "{\"alert_time\":\"2024-05-01 13:07:09\",\"fields\":{\"marker\":\"" +
                std::to_string(i) + "\"}}",
            "yes");
  }
}

// A listener on 127.0.0.1 that takes connections and never answers: a post to it hangs until the
// sensor's read time-out.
class THangingCollector {
 public:
  // `backlog_full`: the listener's queue of connections is filled first, so that a connect to it
  // is never answered either (the kernel drops its SYN): a blackholed address, on loopback.
  explicit THangingCollector(bool backlog_full = false) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, backlog_full ? 0 : 16) != 0) {
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (backlog_full && !FillBacklog(a)) return;
    port_ = ntohs(a.sin_port);
  }
  ~THangingCollector() {
    for (int c : clients_) close(c);
    close(fd_);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/events/add";
  }
  int port() const { return port_; }

 private:
  // Connects until a connect stays unanswered for 300 ms. false when none ever did.
  bool FillBacklog(const sockaddr_in& to) {
    for (int i = 0; i < 64; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        clients_.push_back(c);
        continue;
      }
      pollfd p{c, POLLOUT, 0};
      if (errno == EINPROGRESS && poll(&p, 1, 300) == 0) {
        close(c);
        return true;
      }
      clients_.push_back(c);
    }
    return false;
  }

  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// Waits up to `limit` for `done` to hold, checking every 20 ms.
template <typename Fn>
bool WaitFor(Fn done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// oskel-collector on 127.0.0.1:`port` (0: a free port) writing events.txt and bodies.txt in `dir`.
class TCollectorProcess {
 public:
  TCollectorProcess(const std::string& dir, int port, std::vector<std::string> flags = {})
      : out_(dir + "/events.txt"),
        bodies_(dir + "/bodies.txt"),
        stdout_(dir + "/collector.out"),
        process_(Args(port, flags), stdout_) {
    if (!process_.started()) return;
    WaitFor(
        [&] {
          const std::string said = ReadFile(stdout_);
          const size_t at = said.find("listening on 127.0.0.1:");
          if (at == std::string::npos || said.find('\n', at) == std::string::npos) return false;
          port_ = std::stoi(said.substr(at + 23));
          return true;
        },
        std::chrono::seconds(10));
  }

  int port() const { return port_; }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/events/add";
  }
  // The lines written so far; a line the collector is still writing is not one yet.
  std::vector<std::string> events() const { return Lines(ReadFile(out_)); }
  std::vector<std::string> bodies() const { return Lines(ReadFile(bodies_)); }
  // Stops the collector (SIGTERM); its exit status. What it printed stays in said().
  int Stop() { return process_.Stop(); }
  std::string said() const { return ReadFile(stdout_); }

 private:
  std::vector<std::string> Args(int port, const std::vector<std::string>& flags) const {
    std::vector<std::string> args = {kCollector, "--listen", "127.0.0.1:" + std::to_string(port),
                                     "--out",    out_,       "--bodies",
                                     bodies_};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  }

  std::string out_, bodies_, stdout_;
  TChildProcess process_;
  int port_ = 0;
};

}  // namespace oskel::test
