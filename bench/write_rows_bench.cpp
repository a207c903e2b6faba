// Write rows stored per minute by the file monitor with Filter 2 ("*.*" over every watched file
// system), as the machine runs: the fanotify source placing write sequences by offset (an append
// to a file that is not empty is not at 0) against the source giving every sequence's first write
// Position 0, in alternating windows of the same run so both see the same load (root).
//
//   build/bench/write_rows_bench [--seconds N] [--rounds N]
//
// A Write row is stored for each write event at Position 0 (the monitor's rule), so the bench
// counts those at the kit's handler instead of writing a database, which would itself be written.
// It also prints the ten paths with most rows in each mode.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

void RunWindow(RMode& mode, double seconds) {
  oskel::fanotify::SetFanotifyPlaceWrites(mode.place_writes);
  std::mutex mu;
  TcbfCBMonitor kit;
  kit.OnNotifyWriteFile = [&](TcbfCBMonitor*, const std::string& f, int64_t position, int32_t,
                              int32_t, int32_t, int32_t, int32_t&) {
    if (position != 0) return;
    std::lock_guard<std::mutex> g(mu);
    ++mode.rows;
    ++mode.by_path[f];
  };
  kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
  kit.StartFilter();
  kit.AddFilterRule("*.*", FS_NE_WRITE);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  kit.StopFilter();
  mode.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "write_rows_bench: needs root (fanotify filesystem marks)\n");
    return 1;
  }
  double seconds = 30;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  RMode modes[] = {{"every sequence at 0", false}, {"placed by offset", true}};
  for (int r = 0; r < rounds; ++r) {
    for (RMode& m : modes) RunWindow(m, seconds);
  }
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
