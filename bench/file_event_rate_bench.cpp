// File-event rate of the fanotify source (root): writer processes create, write and delete small
// files at a set rate for a few seconds; the bench counts the events that reach a handler, the
// events lost (the kernel's overflows and our queue's drops) and how long the backlog takes to
// drain. Each file gives three events (create, write, delete), each from a distinct name so the
// kernel folds nothing.
//
//   build-x/bench/file_event_rate_bench [--seconds N] [--writers N] [--store] [--every-at-0]
//                                       [--executable-set] [rates...]
//
// cpu_us/ev: this process's CPU time (the source's threads and the handlers; the writers are
// child processes, not counted) per event delivered.
//
// rates are events per second offered ("max": as fast as the writers go); default
// 3000 10000 30000 max. --store runs the whole file monitor (TCBFile storing rows in SQLite)
// instead of a handler that only counts. --every-at-0 gives every write sequence Position 0 without
// reading the file, as before write sequences were placed by offset. --executable-set gives the
// kit the rules of Filter 1 (the six masks and the executable set) and names the files `*.o`,
// outside the set: nothing is delivered, and cpu_us/ev is the cost per event offered of telling
// that each file is not in the set (its path, mode and head).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/cbmonitor.h"
#include "filter/linux/fanotify_source.h"
#include "monitors/file/UFile.h"
#include "store/UDatabase.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds this process has used (all its threads), user and system.
double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// One writer: `files` files at `per_second` files per second (0: no pause). Plain system calls.
void Writer(const std::string& dir, int id, long files, double per_second, const char* suffix) {
  char path[4096];
  const auto start = Clock::now();
  for (long i = 0; i < files; ++i) {
    snprintf(path, sizeof path, "%s/w%d-%ld%s", dir.c_str(), id, i, suffix);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!write(fd, "x", 1);
    close(fd);
    unlink(path);
    if (per_second > 0 && i % 16 == 15) {
      const auto due = start + std::chrono::duration<double>((i + 1) / per_second);
      std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
    }
  }
}

struct RStep {
  double offered = 0;  // events/s, 0 = max
  double generated_rate = 0;
  long expected = 0, delivered = 0;
  uint64_t overflows = 0, dropped = 0, unresolved = 0;
  double drain = 0, throughput = 0, cpu_per_event_us = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "file_event_rate_bench: needs root (fanotify filesystem marks)\n");
    return 1;
  }
  double seconds = 3;
  int writers = 2;
  bool with_store = false;
  bool executable_set = false;
  std::vector<double> rates;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::stod(argv[++i]);
    else if (a == "--writers" && i + 1 < argc)
      writers = std::stoi(argv[++i]);
    else if (a == "--store")
      with_store = true;
    else if (a == "--executable-set")
      executable_set = true;
    else if (a == "--every-at-0")  // write sequences not placed by offset (nothing read)
      oskel::fanotify::SetFanotifyPlaceWrites(false);
    else if (a == "max")
      rates.push_back(0);
    else
      rates.push_back(std::stod(a));
  }
  if (rates.empty()) rates = {3000, 10000, 30000, 0};

  char tmpl[] = "/tmp/oskel-event-rate-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = std::filesystem::canonical(tmpl).string();
  SetKitOwnFiles({dir + "/data.db", dir + "/data.db-wal", dir + "/data.db-shm"});

  std::atomic<long> delivered{0};
  std::unique_ptr<TStoreConnection> conn;
  std::unique_ptr<TDatabase> store;
  std::unique_ptr<TCBFile> monitor;
  std::unique_ptr<TcbfCBMonitor> own_kit;
  TcbfCBMonitor* kit = nullptr;
  oskel::Status st;
  if (with_store) {
    conn = TStoreConnection::Open(dir + "/data.db", TConfigDefaults::Linux, &st);
    if (!conn) return std::fprintf(stderr, "database: %s\n", st.message().c_str()), 1;
    store = std::make_unique<TDatabase>(*conn, nullptr);
    monitor = std::make_unique<TCBFile>(*store);
    // Every file, as the bench has always measured (the default rules, Filter 1, would store
    // these files too: "*.dat" is one of its masks).
    {
      std::lock_guard<std::mutex> g(conn->lock());
      sqlite3_exec(conn->handle(),
                   "UPDATE Config SET Filter=2 WHERE Object='File' AND Action<>'Read'", nullptr,
                   nullptr, nullptr);
    }
    monitor->selfDefenceAllDisk();  // write, create, delete on "*.*"
    kit = monitor->cbfMonitor.get();
  } else {
    own_kit = std::make_unique<TcbfCBMonitor>();
    kit = own_kit.get();
    auto count = [&, prefix = dir + "/w"](const std::string& f) {
      if (f.compare(0, prefix.size(), prefix) == 0) ++delivered;
    };
    kit->OnNotifyCreateFile = [count](TcbfCBMonitor*, const std::string& f, int32_t, int32_t,
                                      int32_t, int32_t, int32_t, int32_t, int32_t&) { count(f); };
    kit->OnNotifyWriteFile = [count](TcbfCBMonitor*, const std::string& f, int64_t pos, int32_t,
                                     int32_t, int32_t, int32_t, int32_t&) {
      if (pos == 0) count(f);
    };
    kit->OnNotifyDeleteFile = [count](TcbfCBMonitor*, const std::string& f, int32_t&) { count(f); };
    kit->Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    try {
      kit->StartFilter();
      const int64_t flags = FS_NE_CREATE | FS_NE_WRITE | FS_NE_DELETE;
      if (executable_set) {
        for (const char* mask : {"*.exe", "*.dll", "*.bat", "*.lnk", "*.ocx", "*.dat"}) {
          kit->AddFilterRule(mask, flags);
        }
        kit->AddExecutableSetRule(flags);
      } else {
        kit->AddFilterRule("*.*", flags);
      }
    } catch (const ECBFilter& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (!kit->Active()) return std::fprintf(stderr, "the file filter did not start\n"), 1;
  // Rows of this folder, counted through the store's own connection; each poll reads only the
  // rows stored since the previous one.
  long rows_seen = 0;
  int64_t last_rowid = 0;
  const std::string needle = std::filesystem::path(dir).filename().string();
  auto counted = [&]() -> long {
    if (!with_store) return delivered.load();
    std::lock_guard<std::mutex> g(conn->lock());
    sqlite3_stmt* stmt = conn->Statement(
        "SELECT count(*) FILTER (WHERE instr(data, ?2) > 0), max(rowid) FROM Logs "
        "WHERE rowid > ?1",
        &st);
    sqlite3_bind_int64(stmt, 1, last_rowid);
    sqlite3_bind_text(stmt, 2, needle.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 1) != SQLITE_NULL) {
      rows_seen += sqlite3_column_int64(stmt, 0);
      last_rowid = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_reset(stmt);
    return rows_seen;
  };

  std::printf("%-8s %10s %10s %10s %8s %9s %8s %8s %12s %10s\n", "offered", "generated", "expected",
              "delivered", "lost", "overflow", "dropped", "drain_s", "handled/s", "cpu_us/ev");
  for (double rate : rates) {
    RStep s;
    s.offered = rate;
    const long files_per_writer =
        rate > 0 ? static_cast<long>(rate / 3 * seconds / writers) : static_cast<long>(40000);
    const RFileSourceStats before = kit->SourceStats();
    const long counted_before = counted();
    const double cpu_before = OwnCpuSeconds();
    const auto start = Clock::now();
    std::vector<pid_t> kids;
    for (int w = 0; w < writers; ++w) {
      pid_t pid = fork();
      if (pid == 0) {
        Writer(dir, w, files_per_writer, rate > 0 ? rate / 3 / writers : 0,
               executable_set ? ".o" : ".dat");
        _exit(0);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) waitpid(pid, nullptr, 0);
    const auto generated = Clock::now();
    s.expected = 3 * files_per_writer * writers;
    s.generated_rate = s.expected / Seconds(generated - start);
    // Drain: until every event arrived, or nothing arrived for two seconds.
    long last = -1;
    auto last_change = Clock::now();
    for (;;) {
      const long now_count = counted() - counted_before;
      if (now_count != last) {
        last = now_count;
        last_change = Clock::now();
      }
      if (now_count >= s.expected || Clock::now() - last_change > std::chrono::seconds(2)) break;
      if (executable_set && Clock::now() - generated > std::chrono::milliseconds(300)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(with_store ? 50 : 5));
    }
    const auto drained = last_change;
    const RFileSourceStats after = kit->SourceStats();
    s.delivered = last;
    s.overflows = after.Overflows - before.Overflows;
    s.dropped = after.Dropped - before.Dropped;
    s.drain = std::max(0.0, Seconds(drained - generated));
    s.throughput = s.delivered / Seconds(drained - start);
    const long per = executable_set ? s.expected : s.delivered;  // offered: none is delivered
    s.cpu_per_event_us = per > 0 ? (OwnCpuSeconds() - cpu_before) * 1e6 / per : 0;
    char offered[16];
    std::snprintf(offered, sizeof offered, rate > 0 ? "%.0f" : "max", rate);
    std::printf("%-8s %10.0f %10ld %10ld %8ld %9llu %8llu %8.2f %12.0f %10.2f\n", offered,
                s.generated_rate, s.expected, s.delivered, s.expected - s.delivered,
                static_cast<unsigned long long>(s.overflows),
                static_cast<unsigned long long>(s.dropped), s.drain, s.throughput,
                s.cpu_per_event_us);
    std::fflush(stdout);
  }
  monitor.reset();
  own_kit.reset();
  store.reset();
  conn.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
