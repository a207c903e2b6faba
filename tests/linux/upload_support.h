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

#include "inventory/UComputer.h"
#include "service/clock.h"
#include "store/UDatabase.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "tools/log.h"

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

// Writes `dir`/oskel.conf for a sensor that ticks every 100 ms, logs to `log` and posts to
// `collector` (when "", to a port nothing listens on), with the lines `more` after; its path.
inline std::string WriteSensorConfig(const TempDir& dir, const std::string& log,
                                     const std::string& collector = "",
                                     const std::string& more = "") {
  const std::string url =
      collector.empty()
          ? "http://127.0.0.1:" + std::to_string(FreePort()) + "/api/events/add"
          : collector;
  const std::string path = dir.File("oskel.conf");
  WriteFile(path, "collector = " + url + "\ntick_ms = 100\nlog = " + log + "\n" + more);
  return path;
}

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

// A store of the test's own (data.db in its folder), a manual clock, the host an upload names and
// the log in the test's folder (log.txt): what the upload tests post from.
class UploadStoreTest : public ::testing::Test {
 protected:
  // Opens the store; rows saved before (SaveRow) are in it.
  void OpenStore() {
    oskel::ConfigureLog({dir_.File("log.txt"), 0, 0});
    oskel::Status st;
    conn_ = TStoreConnection::Open(db_path_, TConfigDefaults::Linux, &st);
    ASSERT_TRUE(conn_) << st.message();
    db_ = std::make_unique<TDatabase>(*conn_, clock_);
    host_.realMAC = "00-1A-2B-3C-4D-5E";
    host_.realIP = "127.0.0.1";
    host_.Computername = "fleet-host";
  }
  void TearDown() override {
    db_.reset();
    conn_.reset();
    oskel::ConfigureLog({});
  }

  TempDir dir_;
  std::string db_path_ = dir_.File("data.db");
  std::shared_ptr<oskel::TManualClock> clock_ = std::make_shared<oskel::TManualClock>();
  std::unique_ptr<TStoreConnection> conn_;
  std::unique_ptr<TDatabase> db_;
  TComInfo host_;
};

}  // namespace oskel::test
