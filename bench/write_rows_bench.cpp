// Write rows stored per minute by the file monitor with Filter 2 ("*.*" over every watched file
// system), as the machine runs: the fanotify source placing write sequences by offset (an append
// to a file that is not empty is not at 0) against the source giving every sequence's first write
// Position 0, both at once (a fanotify group each), so both see the same operations (root).
//
//   build/bench/write_rows_bench [--seconds N] [--rounds N]
//   build/bench/write_rows_bench --append-case
//
// --append-case: the Write rows of one file that /bin/sh writes with `>` and then appends to with
// `>>` 20 times (a process each: `/bin/echo`), in each mode.
//
// A Write row is stored for each write event at Position 0 (the monitor's rule), so the bench
// counts those at the kit's handler instead of writing a database, which would itself be written.
// It also prints the ten paths with most rows in each mode.
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filter/cbmonitor.h"
#include "filter/linux/fanotify_source.h"

namespace {

struct RMode {
  const char* name;
  bool place_writes;
  long rows = 0;
  double seconds = 0;
  std::map<std::string, long> by_path;
};

// Counts the Write rows of one mode while it runs; its source starts in the constructor.
class TCounter {
 public:
  explicit TCounter(RMode& mode) : mode_(mode) {
    oskel::fanotify::SetFanotifyPlaceWrites(mode.place_writes);
    kit_.OnNotifyWriteFile = [this](TcbfCBMonitor*, const std::string& f, int64_t position,
                                    int32_t, int32_t, int32_t, int32_t, int32_t&) {
      if (position != 0) return;
      std::lock_guard<std::mutex> g(mu_);
      ++mode_.rows;
      ++mode_.by_path[f];
    };
    kit_.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    kit_.StartFilter();
    kit_.AddFilterRule("*.*", FS_NE_WRITE);
  }
  void Stop() { kit_.StopFilter(); }

 private:
  RMode& mode_;
  std::mutex mu_;
  TcbfCBMonitor kit_;
};

// Both modes at once, each with a fanotify group of its own: they see the same operations.
void RunWindow(RMode (&modes)[2], double seconds) {
  TCounter before(modes[0]), after(modes[1]);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  before.Stop();
  after.Stop();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (RMode& m : modes) m.seconds += took;
}

// The Write rows of a file written once with `>` and then appended to 20 times with `>>`.
long AppendCase(bool place_writes) {
  oskel::fanotify::SetFanotifyPlaceWrites(place_writes);
  char dir_template[] = "/var/tmp/write-rows-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string file = dir + "/appended.log";
  std::atomic<long> rows{0};
  TcbfCBMonitor kit;
  kit.OnNotifyWriteFile = [&](TcbfCBMonitor*, const std::string& f, int64_t position, int32_t,
                              int32_t, int32_t, int32_t, int32_t&) {
    if (position == 0 && f == file) ++rows;
  };
  kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
  kit.StartFilter();
  kit.AddFilterRule("*.*", FS_NE_WRITE);
  const std::string script = "/bin/echo start > " + file +
                             "; for i in $(seq 20); do /bin/echo line $i >> " + file + "; done";
  if (std::system(("/bin/sh -c '" + script + "'").c_str()) != 0) std::fprintf(stderr, "sh failed\n");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the dispatcher catches up
  kit.StopFilter();
  std::remove(file.c_str());
  rmdir(dir.c_str());
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "write_rows_bench: needs root (fanotify filesystem marks)\n");
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--append-case") {
    for (bool place : {false, true}) {
      std::printf("%-22s `>` then 20 x `>>`: %ld Write rows\n",
                  place ? "placed by offset" : "every sequence at 0", AppendCase(place));
    }
    oskel::fanotify::SetFanotifyPlaceWrites(true);
    return 0;
  }
  double seconds = 60;
  int rounds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  RMode modes[] = {{"every sequence at 0", false}, {"placed by offset", true}};
  for (int r = 0; r < rounds; ++r) RunWindow(modes, seconds);
  oskel::fanotify::SetFanotifyPlaceWrites(true);
  for (const RMode& m : modes) {
    std::printf("%-22s %7ld Write rows in %6.1f s: %8.1f rows/min\n", m.name, m.rows, m.seconds,
                m.seconds > 0 ? m.rows * 60.0 / m.seconds : 0.0);
  }
  const double before = modes[0].rows, after = modes[1].rows;
  std::printf("placed / every-at-0: %.3f\n", before > 0 ? after / before : 0.0);
  for (const RMode& m : modes) {
    std::vector<std::pair<long, std::string>> top;
    for (const auto& [path, n] : m.by_path) top.emplace_back(n, path);
    std::sort(top.rbegin(), top.rend());
    std::printf("-- %s, most rows:\n", m.name);
    for (size_t i = 0; i < top.size() && i < 10; ++i) {
      std::printf("%7ld %s\n", top[i].first, top[i].second.c_str());
    }
  }
  return 0;
}
