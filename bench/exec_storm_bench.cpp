// Exec storm: how many short-lived processes per second the machine starts, with and without the
// sensor's process monitoring, how many of them become stored creation rows, how many kernel
// messages are lost, and the sensor's CPU share while the storm lasts.
//
// Four phases in one run, each a storm of the same length by the same load generators (copies of
// this program started with --storm, each starting /bin/true as fast as it can, one at a time):
//   baseline  no listener at all
//   kit       the kit's process component with "*.*" and handlers that only count
//   mon-bpf   TProcess on the eBPF source and a real store (Filter 2 for both kinds)
//   mon-conn  the same on the netlink proc connector (OSKEL_PROCESS_SOURCE=proc-connector)
// Rates are reported as ratios to the baseline of the same run. The sensor's CPU share is the
// bench process's own user+system time (/proc/self/stat; the generators are other processes)
// from the start of the storm until the handlers have caught up, over that wall time. Needs root.
//
//   exec_storm_bench [--seconds N] [--generators N] [--rounds N]
#include <rapidjson/document.h>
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
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filter/cbprocess.h"
#include "monitors/process/UProcess.h"
#include "service/clock.h"
#include "store/UDatabase.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kLeadMs =
    300;  // generators wait this long, so their ids are known before they storm

// --- the load generator: this program with --storm MS ---

int Storm(long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeadMs));
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  long started = 0;
  while (Clock::now() < end) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) continue;
    waitpid(pid, nullptr, 0);
    ++started;
  }
  std::printf("%ld\n", started);
  return 0;
}

struct RGenerator {
  pid_t pid = 0;
  FILE* out = nullptr;
};

std::vector<RGenerator> StartGenerators(int count, long ms) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<RGenerator> gens;
  for (int i = 0; i < count; ++i) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // A session of their own: with scheduler autogroups, generators in the sensor's session would
    // ride on every wake-up of its reading thread, and the storm would speed up with the sensor.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string ms_text = std::to_string(ms);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--storm"), ms_text.data(),
                    nullptr};
    RGenerator g;
    if (posix_spawn(&g.pid, self.c_str(), &fa, &attr, argv, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    g.out = fdopen(fds[0], "r");
    gens.push_back(g);
  }
  return gens;
}

long FinishGenerators(const std::vector<RGenerator>& gens) {
  long total = 0;
  for (const RGenerator& g : gens) {
    long n = 0;
    if (std::fscanf(g.out, "%ld", &n) == 1) total += n;
    std::fclose(g.out);
    waitpid(g.pid, nullptr, 0);
  }
  return total;
}

// The bench process's own CPU time, in seconds.
double OwnCpuSeconds() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  char buf[2048] = {};
  size_t n = f ? std::fread(buf, 1, sizeof buf - 1, f) : 0;
  if (f) std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  // After ")": state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  if (p) std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until the handlers have taken every queued event; the seconds it took.
template <class F>
double WaitForBacklog(F queued) {
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the socket's last messages
  while (queued() != 0 && Clock::now() - start < std::chrono::minutes(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct RPhase {
  const char* name = "";
  long spawned = 0;
  double seconds = 0;
  uint64_t seen = 0;  // kit: creations of the storm's processes; monitor: creation rows
  uint64_t image_missed = 0;
  uint64_t terminations = 0;
  uint64_t user_missed = 0, ended_user_missed = 0;  // monitor: rows with an empty user
  RProcessSourceStats stats;
  double cpu = 0, window = 0, drain = 0;
  std::string source;  // monitor: the kit's description of its source
};

struct RStormRun {
  std::vector<RGenerator> gens;
  std::set<uint32_t> parents;
  double cpu0 = 0;
  Clock::time_point t0;
};

RStormRun BeginStorm(int generators, long ms) {
  RStormRun run;
  run.gens = StartGenerators(generators, ms);
  for (const RGenerator& g : run.gens) run.parents.insert(static_cast<uint32_t>(g.pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeadMs));
  run.cpu0 = OwnCpuSeconds();
  run.t0 = Clock::now();
  return run;
}

RPhase Baseline(int generators, long ms) {
  RPhase r;
  r.name = "baseline";
  RStormRun run = BeginStorm(generators, ms);
  r.spawned = FinishGenerators(run.gens);
  r.seconds = ms / 1000.0;
  return r;
}

RPhase KitOnly(int generators, long ms) {
  RPhase r;
  r.name = "kit";
  std::mutex mu;
  std::set<uint32_t> parents;
  std::atomic<uint64_t> created{0}, ended{0}, missed{0};
  {
    TcbfCBProcess kit;
    kit.OnProcessCreation = [&](TcbfCBProcess*, uint32_t, uint32_t ppid, uint32_t, uint32_t,
                                const std::string&, const std::string& image, bool,
                                const std::string&, int32_t&) {
      std::lock_guard<std::mutex> g(mu);
      if (!parents.count(ppid)) return;
      ++created;
      if (image.empty()) ++missed;
    };
    kit.OnProcessTermination = [&](TcbfCBProcess*, uint32_t, const std::string&, int32_t&) {
      ++ended;
    };
    kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    kit.StartFilter(5000);
    kit.AddFilteredProcessByName("*.*", false);
    RStormRun run = BeginStorm(generators, ms);
    {
      std::lock_guard<std::mutex> g(mu);
      parents = run.parents;
    }
    r.spawned = FinishGenerators(run.gens);
    r.seconds = ms / 1000.0;
    r.drain = WaitForBacklog([&] { return kit.SourceStats().Queued; });
    r.cpu = OwnCpuSeconds() - run.cpu0;
    r.window = std::chrono::duration<double>(Clock::now() - run.t0).count();
    r.stats = kit.SourceStats();
  }
  r.seen = created;
  r.image_missed = missed;
  r.terminations = ended;
  return r;
}

// `source`: the value of OSKEL_PROCESS_SOURCE while the monitor starts ("": the kit's pick, the
// eBPF source where it loads).
RPhase Monitor(int generators, long ms, const std::string& db_path, const char* name,
               const char* source) {
  RPhase r;
  r.name = name;
  setenv("OSKEL_PROCESS_SOURCE", source, 1);
  oskel::Status status;
  std::unique_ptr<TStoreConnection> conn =
      TStoreConnection::Open(db_path, TConfigDefaults::Linux, &status);
  if (!conn) {
    std::fprintf(stderr, "store: %s\n", status.message().c_str());
    std::exit(1);
  }
  TDatabase db(*conn, oskel::SystemClock());
  std::set<uint32_t> parents;
  {
    TProcess monitor(db);
    monitor.startfilter();
    unsetenv("OSKEL_PROCESS_SOURCE");
    if (!monitor.cbfProcess->Active()) {
      std::fprintf(stderr, "the process source did not start (root?)\n");
      std::exit(1);
    }
    r.source = monitor.cbfProcess->SourceDescription();
    RStormRun run = BeginStorm(generators, ms);
    parents = run.parents;
    r.spawned = FinishGenerators(run.gens);
    r.seconds = ms / 1000.0;
    r.drain = WaitForBacklog([&] { return monitor.cbfProcess->SourceStats().Queued; });
    r.cpu = OwnCpuSeconds() - run.cpu0;
    r.window = std::chrono::duration<double>(Clock::now() - run.t0).count();
    r.stats = monitor.cbfProcess->SourceStats();
  }
  // Count the rows of the storm's processes: created by a generator.
  std::set<std::string> storm_pids;
  std::lock_guard<std::mutex> g(conn->lock());
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn->handle(), "SELECT name, data FROM Logs", -1, &stmt, nullptr);
  std::vector<std::pair<std::string, std::string>> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  }
  sqlite3_finalize(stmt);
  for (const auto& [name, data] : rows) {
    if (name != "Create Process") continue;
    rapidjson::Document doc;
    doc.Parse(data.c_str());
    const auto& f = doc["fields"];
    if (!parents.count(static_cast<uint32_t>(std::stoul(f["ppid"].GetString())))) continue;
    ++r.seen;
    storm_pids.insert(f["pid"].GetString());
    if (std::string(f["image_path"].GetString()).empty()) ++r.image_missed;
    if (std::string(f["user"].GetString()).empty()) ++r.user_missed;
  }
  for (const auto& [name, data] : rows) {
    if (name != "Terminate Process") continue;
    rapidjson::Document doc;
    doc.Parse(data.c_str());
    if (!storm_pids.count(doc["fields"]["pid"].GetString())) continue;
    ++r.terminations;
    if (std::string(doc["fields"]["user"].GetString()).empty()) ++r.ended_user_missed;
  }
  return r;
}

// The median of each figure over the rounds of one phase.
RPhase Median(std::vector<RPhase> runs) {
  auto mid = [&](auto key) {
    std::sort(runs.begin(), runs.end(),
              [&](const RPhase& a, const RPhase& b) { return key(a) < key(b); });
    return runs[runs.size() / 2];
  };
  RPhase m = mid([](const RPhase& p) { return p.spawned; });
  m.cpu = mid([](const RPhase& p) { return p.cpu / std::max(p.window, 1e-9); }).cpu;
  m.window = mid([](const RPhase& p) { return p.cpu / std::max(p.window, 1e-9); }).window;
  m.drain = mid([](const RPhase& p) { return p.drain; }).drain;
  return m;
}

void Print(const RPhase& p, double base_rate) {
  const double rate = p.spawned / p.seconds;
  std::printf("%-9s %7.0f processes/s  x%.2f of baseline", p.name, rate, rate / base_rate);
  if (p.window > 0) {
    const double share = p.cpu / p.window;
    std::printf("  | creations seen %.1f%% of spawned, image gone %.1f%%, terminations %.1f%%",
                p.spawned ? 100.0 * p.seen / p.spawned : 0.0,
                p.seen ? 100.0 * p.image_missed / p.seen : 0.0,
                p.seen ? 100.0 * p.terminations / p.seen : 0.0);
    if (!p.source.empty()) {
      std::printf(", user empty: creations %.1f%%, terminations %.1f%%",
                  100.0 * p.user_missed / std::max<uint64_t>(p.seen, 1),
                  100.0 * p.ended_user_missed / std::max<uint64_t>(p.terminations, 1));
    }
    std::printf(
        "  | lost %llu, dropped %llu  | CPU %.0f%% of a core (%.0f%% of the machine), "
        "caught up %.2f s after the storm",
        static_cast<unsigned long long>(p.stats.Lost),
        static_cast<unsigned long long>(p.stats.Dropped), 100 * share,
        100 * share / std::thread::hardware_concurrency(), p.drain);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--storm") == 0) return Storm(std::atol(argv[2]));
  long seconds = 4;
  int generators = 2, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--generators") == 0) generators = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "exec_storm_bench needs root: the netlink proc connector requires "
                 "CAP_NET_ADMIN\n");
    return 2;
  }
  SetKitBackend(TKitBackend::Platform);
  const std::string dir = "/tmp/oskel-exec-storm-" + std::to_string(getpid());
  const long ms = seconds * 1000;
  std::printf(
      "exec storm: %d generators starting /bin/true, %ld s per phase, %d rounds of the "
      "four phases interleaved, %u CPUs; medians:\n",
      generators, seconds, rounds, std::thread::hardware_concurrency());
  std::vector<RPhase> base, kit, bpf, connector;
  for (int r = 0; r < rounds; ++r) {
    base.push_back(Baseline(generators, ms));
    kit.push_back(KitOnly(generators, ms));
    std::filesystem::create_directories(dir);
    bpf.push_back(Monitor(generators, ms, dir + "/data.db", "mon-bpf", ""));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    connector.push_back(Monitor(generators, ms, dir + "/data.db", "mon-conn", "proc-connector"));
    std::filesystem::remove_all(dir);
    std::printf(
        "  round %d: baseline %.0f/s, kit %.0f/s, monitor eBPF %.0f/s, proc connector %.0f/s\n",
        r + 1, base.back().spawned / base.back().seconds, kit.back().spawned / kit.back().seconds,
        bpf.back().spawned / bpf.back().seconds,
        connector.back().spawned / connector.back().seconds);
    std::fflush(stdout);
  }
  const RPhase b = Median(base);
  const double base_rate = b.spawned / b.seconds;
  Print(b, base_rate);
  Print(Median(kit), base_rate);
  for (const auto* runs : {&bpf, &connector}) {
    const RPhase m = Median(*runs);
    Print(m, base_rate);
    std::printf("          source: %s\n", m.source.c_str());
  }
  return 0;
}
