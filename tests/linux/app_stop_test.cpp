// A stop (SIGTERM) ends the running sensor within 3 s whatever it is doing, and loses no stored
// row: a post cut short hands its batch back unsent, a pass cut short leaves its rows pending.
// Each case brings the real `oskel run` into one state, stops it there and reads the store it
// left. 3 s is the bound a service manager is given before it kills the service; without the
// stop reaching the work in progress these states held the sensor for 30 s to many minutes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "linux/upload_support.h"
#include "support/test_support.h"
#include "unit/store_fixture.h"

namespace {

using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";
constexpr auto kStopBound = std::chrono::seconds(3);

// Whether process `pid` holds `path` open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == path) return true;
  }
  return false;
}

// Writes, truncates and rewrites files in `dir` until destroyed: a file storm.
class TFileStorm {
 public:
  explicit TFileStorm(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    thread_ = std::thread([this] {
      char block[4096] = {};
      for (long i = 0; !stop_; ++i) {
        const std::string path = dir_ + "/f" + std::to_string(i % 2000);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) continue;
        (void)!write(fd, block, sizeof block);
        close(fd);
      }
    });
  }
  ~TFileStorm() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One state to stop the sensor in.
struct RStopState {
  std::string collector;                      // the upload URL
  std::string settings;                       // more `key = value` lines
  std::function<bool(pid_t sensor)> reached;  // the sensor is in the state
  std::function<void(RawDb& store)> check;    // the store as the stop left it
  std::vector<std::shared_ptr<void>> keep;    // what keeps the state up until the sensor is gone
};

struct RStopCase {
  const char* name;
  bool needs_root;
  std::function<RStopState(const TempDir& dir)> make;
};

// The upload journal exists from the moment a batch is stamped until its post is over.
std::function<bool(pid_t)> Posting(const std::string& db) {
  return [journal = db + "-posting"](pid_t) { return access(journal.c_str(), F_OK) == 0; };
}

RStopState HangingUpload(const TempDir& dir, bool backlog_full) {
  auto collector = std::make_shared<THangingCollector>(backlog_full);
  RStopState s;
  s.collector = collector->port() ? collector->url() : "";
  s.reached = Posting(dir.File("data.db"));
  s.check = [journal = dir.File("data.db") + "-posting"](RawDb&) {
    EXPECT_NE(access(journal.c_str(), F_OK), 0) << "the batch was handed back: no journal left";
  };
  s.keep.push_back(collector);
  return s;
}

const RStopCase kCases[] = {
    {"an upload to a collector that accepts and never answers", false,
     [](const TempDir& dir) { return HangingUpload(dir, false); }},
    {"a connect to an address that never answers", false,
     [](const TempDir& dir) { return HangingUpload(dir, true); }},
    {"a pass reading a huge file", false,
     [](const TempDir& dir) {
       // 10 GiB of holes: minutes of hashing, no disk. The cap is raised so the file is read.
       const std::string huge = dir.File("huge.bin");
       int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
       EXPECT_EQ(ftruncate(fd, 10ll << 30), 0);
       close(fd);
       SaveRow(
           dir.File("data.db"),
           "{\"alert_time\":\"2024-05-01 13:07:09\",\"fields\":{\"file_path\":\"" + huge + "\"}}",
           "no");
       RStopState s;
       s.collector = "http://127.0.0.1:" + std::to_string(FreePort()) + "/api/events/add";
       s.settings = "hash_max_mb = 65536\n";
       s.reached = [huge](pid_t sensor) { return HoldsOpen(sensor, huge); };
       s.check = [huge](RawDb& store) {
         EXPECT_EQ(store.Int("SELECT count(*) FROM Logs WHERE full_data='no' AND data LIKE '%" +
                             huge + "%'"),
                   1)
             << "the row being described stays pending";
       };
       return s;
     }},
    {"a storm of file writes", true,
     [](const TempDir& dir) {
       auto storm = std::make_shared<TFileStorm>(dir.File("storm"));
       RStopState s;
       s.collector = "http://127.0.0.1:" + std::to_string(FreePort()) + "/api/events/add";
       s.reached = [db = dir.File("data.db")](pid_t) {
         RawDb store(db);  // a read the sensor's writer holds up counts as not yet
         std::vector<std::string> n =
             store.Column("SELECT count(*) FROM Logs WHERE data LIKE '%storm%'");
         return !n.empty() && std::stoll(n[0]) >= 100;
       };
       s.keep.push_back(storm);
       return s;
     }},
};

TEST(AppStop, TheSensorExitsWithinThreeSecondsInEveryStateAndLosesNoRow) {
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  for (const RStopCase& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": needs root (fanotify marks)" << std::endl;
      continue;
    }
    TempDir dir;
    const std::string db = dir.File("data.db");
    SaveMarkers(db);
    // Every file, not only the executable set: the storm writes plain data files.
    RawDb(db).Exec("UPDATE Config SET Filter=2 WHERE Object='File' AND Action<>'Read'");
    RStopState state = c.make(dir);
    ASSERT_FALSE(state.collector.empty()) << "no listener on 127.0.0.1";
    WriteFile(dir.File("oskel.conf"), "collector = " + state.collector + "\ntick_ms = 100\n" +
                                          "log = " + dir.File("log.txt") + "\n" + state.settings);
    TChildProcess sensor({kOskel, "run", "--config", dir.File("oskel.conf"), "--db", db},
                         dir.File("sensor.out"));
    ASSERT_TRUE(sensor.started());
    const pid_t pid = sensor.pid();
    ASSERT_TRUE(WaitFor([&] { return state.reached(pid); }, std::chrono::seconds(30)))
        << "the state was not reached; rows stored: "
        << RawDb(db).Text("SELECT count(*) FROM Logs WHERE data LIKE '%storm%'") << " of "
        << RawDb(db).Text("SELECT count(*) FROM Logs") << "\n"
        << ReadFile(dir.File("sensor.out")) << ReadFile(dir.File("log.txt")).substr(0, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside it

    const auto asked = std::chrono::steady_clock::now();
    const int code = sensor.Stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    std::cout << "[ STOPPED  ] " << c.name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms"
              << std::endl;
    EXPECT_EQ(code, 0) << "killed after 5 s, or a failed exit\n"
                       << ReadFile(dir.File("sensor.out"));
    EXPECT_LT(took, kStopBound) << ReadFile(dir.File("log.txt")).substr(0, 3000);
    state.keep.clear();

    RawDb store(db);
    EXPECT_EQ(store.Int("SELECT count(*) FROM Logs WHERE data LIKE '%marker%' AND time_sent=''"), 3)
        << "every stored event is still there, unsent";
    if (state.check) state.check(store);
  }
}

// Processes that each create, write once and close files of names never used before, as fast as
// they can, and delete each file eight files later: w<k>-<i>. What they made can be read back from
// the folder alone, exactly: under the rules for every file a file present is a Create row, and a
// Write row when it holds a byte; a file of the same process's numbering gone is a Create, a Write
// and a Delete. (The kernel folds queued events of one file, the sensor raises each operation of
// a folded event, and a new file's first write is at 0: one row per operation.)
class TNamedFileStorm {
 public:
  TNamedFileStorm(std::string dir, int processes) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    for (int k = 0; k < processes; ++k) {
      const pid_t pid = fork();
      if (pid == 0) Run(k);  // never returns
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~TNamedFileStorm() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool started(int processes) const { return static_cast<int>(pids_.size()) == processes; }

  // Stops every process where it is; once this returns they make nothing more.
  void Freeze() {
    for (pid_t pid : pids_) {
      kill(pid, SIGSTOP);
      int status = 0;
      waitpid(pid, &status, WUNTRACED);
    }
  }

  // The rows the rules for every file make of what the processes did.
  long long RowsMade() const {
    std::map<int, std::map<long, off_t>> files;  // process -> number -> size
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      int k = 0;
      long i = 0;
      if (std::sscanf(entry.path().filename().c_str(), "w%d-%ld", &k, &i) != 2) continue;
      files[k][i] = static_cast<off_t>(entry.file_size());
    }
    long long rows = 0;
    for (const auto& [k, numbered] : files) {
      const long last = numbered.rbegin()->first;  // the newest file is never deleted yet
      for (long i = 0; i <= last; ++i) {
        auto it = numbered.find(i);
        rows += it == numbered.end() ? 3 : 1 + (it->second > 0 ? 1 : 0);
      }
    }
    return rows;
  }

 private:
  // The child: plain system calls only (the parent may have threads).
  [[noreturn]] void Run(int k) {
    char path[4096];
    char old_path[4096];
    const char block[64] = "storm";
    for (long i = 0;; ++i) {
      Name(k, i, path);
      const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        (void)!write(fd, block, sizeof block);
        close(fd);
      }
      if (i >= 8) {
        Name(k, i - 8, old_path);
        unlink(old_path);
      }
    }
  }
  void Name(int k, long i, char* out) const {
    std::snprintf(out, 4096, "%s/w%d-%ld", dir_.c_str(), k, i);
  }

  std::string dir_;
  std::vector<pid_t> pids_;
};

// A path as the rows' JSON writes it ('/' as '\\/'), for a LIKE.
std::string InRows(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

// The counts of the stop line: stored, lost by the store, lost by the kernel sources, dropped for
// the store's cap; empty when the log has none.
std::vector<long long> StopLineCounts(const std::string& log) {
  static const std::regex line(
      "stopped: ([0-9]+) events stored since start, ([0-9]+) lost by the store, ([0-9]+) lost by "
      "the kernel sources, ([0-9]+) dropped for the store's cap");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return {};
  return {std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
}

// A stop in the middle of a storm of file operations: every event the kernel had for the sensor
// when the stop came is stored, or counted in the stop line. The storm is frozen an instant before
// the signal, so what it made is exactly what the kernel queued before the stop, with the
// sensor's queues as full as the storm left them. (Other programs of this machine may write files
// too: what the stop line counts may hold theirs, so the check is that the storm's rows plus the
// counts reach what it made, and the rows never pass it.)
TEST(AppStop, AStopDuringAFileStormStoresOrCountsEveryEventTakenFromTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: fanotify marks need CAP_SYS_ADMIN";
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  constexpr int kProcesses = 4;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string db = dir.File("data.db");
    SaveMarkers(db);
    RawDb(db).Exec("UPDATE Config SET Filter=2 WHERE Object='File' AND Action<>'Read'");
    const std::string log = dir.File("log.txt");
    TChildProcess sensor({kOskel, "run", "--config", WriteSensorConfig(dir, log), "--db", db},
                         dir.File("sensor.out"));
    ASSERT_TRUE(sensor.started());
    // Watching: a probe file's row is stored.
    const std::string probe = dir.File("probe");
    ASSERT_TRUE(WaitFor(
        [&] {
          WriteFile(probe, "x");
          return RawDb(db).Int("SELECT count(*) FROM Logs WHERE data LIKE '%" + InRows(probe) +
                           "%'") > 0;
        },
        std::chrono::seconds(30)))
        << ReadFile(log).substr(0, 3000);

    const std::string storm_dir = dir.File("storm");
    long long made = 0;
    {
      TNamedFileStorm storm(storm_dir, kProcesses);
      ASSERT_TRUE(storm.started(kProcesses));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 1000 * round));
      storm.Freeze();
      EXPECT_EQ(sensor.Stop(), 0) << ReadFile(dir.File("sensor.out"));
      made = storm.RowsMade();
    }
    const std::string text = ReadFile(log);
    const std::vector<long long> counts = StopLineCounts(text);
    ASSERT_EQ(counts.size(), 4u) << "no stop line with its counts\n" << text.substr(0, 3000);
    const long long counted = counts[1] + counts[2] + counts[3];
    const long long stored =
        RawDb(db).Int("SELECT count(*) FROM Logs WHERE data LIKE '%" + InRows(storm_dir + "/w") +
                      "%'");
    std::cout << "[ STORM    ] made " << made << " rows' events, stored " << stored
              << ", counted at the stop " << counted << std::endl;
    EXPECT_GT(made, 1000) << "the storm made too little to test anything";
    EXPECT_LE(stored, made) << "rows of operations the storm never made";
    EXPECT_GE(stored + counted, made)
        << (made - stored) << " events neither stored nor counted\n"
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  }
}

}  // namespace
