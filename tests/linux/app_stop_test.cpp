// A stop (SIGTERM) ends the running sensor within 3 s whatever it is doing, and loses no stored
// row: a post cut short hands its batch back unsent, a pass cut short leaves its rows pending.
// Each case brings the real `oskel run` into one state, stops it there and reads the store it
// left. 3 s is the bound a service manager is given before it kills the service; without the
// stop reaching the work in progress these states held the sensor for 30 s to many minutes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

}  // namespace
