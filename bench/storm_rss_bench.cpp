// The sensor's memory through a file storm, as a user runs it: `oskel run` (default settings but a
// fresh store and log in a temp folder, no collector) while threads write, truncate and
// rewrites 2,000 files of 4 KiB in a folder as fast as it can (--writers such threads). Prints the sensor's resident memory
// idle (the baseline, after its start) and its peak (VmHWM) over the storm, the files written and
// the rows stored. Needs root (the kernel sources).
//
//   storm_rss_bench --oskel build/oskel --seconds 8 [--writers 4] [--tick-ms 1000] [--every-file 1]
// (a short tick runs enrichment passes and uploads during the storm; --every-file 1 sets the file
// rules to every file, Filter 2, so each file written is a row to store and describe)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

long long Rows(const std::string& db) {
  sqlite3* h = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT count(*) FROM Logs", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int64(q, 0);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(h);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string oskel = "build/oskel";
  int seconds = 8;
  int writers = 1;
  std::string tick_ms = "60000";
  bool every_file = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--oskel") == 0) oskel = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--tick-ms") == 0) tick_ms = argv[i + 1];
    if (std::strcmp(argv[i], "--writers") == 0) writers = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--every-file") == 0) every_file = std::atoi(argv[i + 1]) != 0;
  }
  char tmpl[] = "/tmp/oskel-rss-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string db = dir + "/data.db";
  if (every_file) {
    const std::string init = oskel + " init --db " + db + " >/dev/null";
    if (std::system(init.c_str()) != 0) return 1;
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK ||
        sqlite3_exec(h, "UPDATE Config SET Filter=2 WHERE Object='File' AND Action<>'Read'",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      return 1;
    }
    sqlite3_close(h);
  }
  std::vector<std::string> args = {oskel, "run", "--db", db, "--log", dir + "/log.txt",
                                   "--collector", "http://127.0.0.1:9/api/events/add",
                                   "--tick-ms", tick_ms};
  std::vector<char*> argv_c;
  for (std::string& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = dir + "/sensor.out";
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, oskel.c_str(), &fa, nullptr, argv_c.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&fa);
  const std::string pid_line = std::to_string(pid) + "\n";
  for (int i = 0; i < 500; ++i) {
    std::ifstream lock(db + "-lock");
    std::string text((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>());
    if (text == pid_line) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // its start is over
  const long idle = StatusKib(pid, "VmRSS");

  const std::string storm = dir + "/storm";
  std::filesystem::create_directory(storm);
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) threads.emplace_back([&, w] {
    char block[4096] = {};
    for (long i = 0; !stop; ++i) {
      const std::string path =
          storm + "/f" + std::to_string(w) + "-" + std::to_string(i % 2000);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) continue;
      (void)!write(fd, block, sizeof block);
      close(fd);
      ++written;
    }
  });
  // RssAnon apart: the process source's ring buffer (a BPF map the kernel maps twice, counted as
  // file pages) is resident from the start whatever the load; what a storm adds is the sensor's
  // own memory.
  long anon_idle = StatusKib(pid, "RssAnon"), anon_peak = anon_idle;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 1);
  while (std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() > end - std::chrono::seconds(1)) stop = true;
    anon_peak = std::max(anon_peak, StatusKib(pid, "RssAnon"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& t : threads) t.join();
  const long peak = StatusKib(pid, "VmHWM");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("storm_rss: idle %.1f MiB, peak %.1f MiB over a %d s storm (%ld files written, "
              "%lld rows stored), peak/idle %.2f; anonymous memory idle %.1f MiB, peak %.1f MiB\n",
              idle / 1024.0, peak / 1024.0, seconds, written.load(), Rows(db),
              idle > 0 ? static_cast<double>(peak) / idle : 0.0, anon_idle / 1024.0,
              anon_peak / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
