// Store speeds, each against a baseline measured in the same run:
//   SaveLogs rows/s from 1, 4 and 8 threads  vs  a batched SQLite insert (one thread, 100 rows per
//                                                 transaction, same pragmas, same row), and the
//                                                 p99 of one call (OSKEL_BENCH_NO_SAVE=1 skips);
//   GetNewLogs on 10^4, 10^5, 10^6 rows      vs  the same pick with the indexes forbidden
//                                                 (NOT INDEXED), i.e. the plain statement;
//   Counts on the same tables (oskel status, the terminal's tick line).
// Each pick takes 500 rows: the rows are handed back (ReleaseSent) outside the timed part.
//
// Run: build-*/bench/store_bench [--benchmark_filter=...]. Database files go to the temp folder
// (about 700 MB for the largest table) and are removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/UDatabase.h"
#include "store/statements.h"
#include "tools/log.h"

namespace {

namespace fs = std::filesystem;

// Temp folder made in main for this run; every database file and the log go under it, and main
// removes it with everything in it at the end.
fs::path g_dir;

// A process event of the usual size (about 600 bytes of data).
std::string EventData(long long n) {
  // Only n changes between rows, inside the command line, so each row's text differs; the 120
  // spaces pad the outer object before its closing brace.
  std::string fields =
      "{\"CommandLine\":\"\\\"C:\\\\Program Files\\\\App\\\\app.exe\\\" --run " +
      std::to_string(n) +
      "\",\"ProcessId\":\"4242\",\"ParentProcessId\":\"1\",\"Path\":\"C:\\\\Program "
      "Files\\\\App\\\\app.exe\",\"md5\":\"0cc175b9c0f1b6a831c399e269772661\",\"sha1\":"
      "\"86f7e437faa5a7fce15d1ddcb9eaeaea377667b8\",\"sha256\":"
      "\"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\",\"signer\":\"none\","
      "\"integrity\":\"Unknown\",\"sid\":\"S-1-22-1-0\",\"user\":\"Unix User\\\\root\"}";
  return "{\"alert_time\":\"2024-03-05 12:00:00\",\"object\":\"Process\",\"action\":\"Create\","
         "\"fields\":" +
         fields + std::string(120, ' ') + "}";
}

// Returns the null pointer when the store cannot open, after printing its status message, so
// callers can skip or return empty results.
std::unique_ptr<TStoreConnection> OpenStore(const fs::path& path) {
  oskel::Status st;
  auto conn = TStoreConnection::Open(path.string(), TConfigDefaults::Linux, &st);
  if (!conn) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.string().c_str(), st.message().c_str());
  }
  return conn;
}

// ---- SaveLogs ---------------------------------------------------------------------------------
// Not a Google Benchmark: SaveLogs only queues, so a rate is rows committed (the store flushed)
// per second of wall time, and each call's own time is kept for its p99.

constexpr long long kSaveRows = 100000;
// Each round runs every thread count once, its baseline first; with three rounds the median is the
// middle value.
constexpr int kSaveRounds = 3;

// The best plain SQLite does with the same rows: one thread, one prepared insert, 100 rows per
// transaction, the store's schema, indexes and pragmas.
double BatchedInsertRate(const fs::path& path) {
  { auto created = OpenStore(path); }
  sqlite3* db = nullptr;
  sqlite3_open(path.string().c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, oskel::store::kInsertLogSql, -1, &stmt, nullptr);
  const std::string data = EventData(1);
  const auto start = std::chrono::steady_clock::now();
  for (long long i = 0; i < kSaveRows; ++i) {
    // BEGIN at i = 0, 100, 200 and COMMIT at i = 99, 199; the i == kSaveRows - 1 test closes a
    // last partial batch, and with 100000 rows it coincides with i = 99999.
    if (i % 100 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(stmt, 1, "Event", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "Create Process", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, "2024-03-05 12:00:00", -1, SQLITE_STATIC);
    // SQLITE_STATIC holds because data outlives every step, and the explicit size spares SQLite a
    // scan for the terminator.
    sqlite3_bind_text(stmt, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    // An empty sent time and "yes" give the same complete, unsent row that SaveLogsRun passes to
    // SaveLogs.
    sqlite3_bind_text(stmt, 5, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, "yes", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 7, 1);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (i % 100 == 99 || i == kSaveRows - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // The rate covers the insert loop only: opening, schema and prepare happen before start.
  return kSaveRows / secs;
}

// One SaveLogsRun result; left all zero when the store cannot open.
struct RSaveRun {
  double rate = 0;     // rows committed per second
  double p99_us = 0;   // one SaveLogs call
  long long lost = 0;  // rows not in the table afterwards
};

// Each thread saves per_thread rows; for 1, 4 and 8 threads the division is exact (100000, 25000,
// 12500 rows).
RSaveRun SaveLogsRun(const fs::path& path, int threads) {
  RSaveRun run;
  auto conn = OpenStore(path);
  if (!conn) return run;
  auto store = std::make_unique<TDatabase>(*conn, nullptr);
  // One vector per thread, so workers record times without locking; they are merged only after
  // join.
  std::vector<std::vector<double>> call_us(threads);
  std::vector<std::thread> workers;
  const long long per_thread = kSaveRows / threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    // t is captured by value so each worker keeps its own index; the rest is shared by reference
    // and outlives the threads because they are joined below.
    workers.emplace_back([&, t] {
      const std::string data = EventData(t);
      call_us[t].reserve(per_thread);
      for (long long i = 0; i < per_thread; ++i) {
        const auto a = std::chrono::steady_clock::now();
        store->SaveLogs("Event", "Create Process", "2024-03-05 12:00:00", data, "", "yes", 1);
        call_us[t].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a)
                .count());
      }
    });
  }
  for (std::thread& w : workers) w.join();
  // SaveLogs only queues, so Flush runs before the clock stops and the rate counts committed rows.
  store->Flush();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : call_us) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  run.rate = per_thread * threads / secs;
  // Index size*99/100: with 100000 samples it is 99000, the 99001st smallest call time.
  run.p99_us = all.empty() ? 0 : all[all.size() * 99 / 100];
  TStoreCounts counts;
  (void)store->Counts(&counts);
  // Each run has its own fresh file, so the complete count holds only this run's rows.
  run.lost = per_thread * threads - counts.complete;
  return run;
}

// Takes a copy so sorting leaves the caller's vector; with an even count it returns the upper
// middle (four values give index 2).
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Interleaved with its baseline, kSaveRounds times; medians.
void CompareSaveLogs() {
  std::printf("SaveLogs of %lld rows (median of %d rounds, interleaved with the baseline)\n",
              kSaveRows, kSaveRounds);
  const int kThreads[] = {1, 4, 8};
  std::map<int, std::vector<double>> rates, p99s, ratios;
  std::vector<double> base_rates;
  long long lost = 0;
  for (int round = 0; round < kSaveRounds; ++round) {
    for (int threads : kThreads) {
      // round*10+threads names each pair uniquely, e.g. round 2 with 8 threads gives batched28.db
      // and save28.db.
      const fs::path base_path = g_dir / ("batched" + std::to_string(round * 10 + threads) + ".db");
      const fs::path path = g_dir / ("save" + std::to_string(round * 10 + threads) + ".db");
      const double base = BatchedInsertRate(base_path);
      RSaveRun run = SaveLogsRun(path, threads);
      base_rates.push_back(base);
      rates[threads].push_back(run.rate);
      p99s[threads].push_back(run.p99_us);
      // The ratio is taken per interleaved pair, and its median is printed, not the ratio of the
      // medians.
      ratios[threads].push_back(run.rate / base);
      lost += run.lost;
      // Both files go as soon as their pair ends, so at most two save databases exist at once.
      fs::remove(base_path);
      fs::remove(path);
    }
  }
  for (int threads : kThreads) {
    // The baseline figure is the median of all nine baseline runs (three rounds by three thread
    // counts), the same on every line.
    std::printf("  SaveLogs, %d thread(s): %8.0f rows/s = %.2f x batched insert (%.0f rows/s); "
                "p99 per call %.1f us\n",
                threads, Median(rates[threads]), Median(ratios[threads]), Median(base_rates),
                Median(p99s[threads]));
  }
  // Summed over every round and thread count.
  std::printf("  rows lost: %lld\n\n", lost);
}

// ---- Picks on large tables --------------------------------------------------------------------

// A table of `rows` events as a running sensor accumulates them: nearly all sent, 500 pending
// file events, and the newest 500 complete and unsent.
struct RTable {
  fs::path path;
  // store is built on *conn; members are destroyed in reverse order of declaration, so store goes
  // before conn.
  std::unique_ptr<TStoreConnection> conn;
  std::unique_ptr<TDatabase> store;
};
// Built once per row count and shared by all three benchmarks; main clears it before removing the
// folder, closing every connection first.
std::map<long long, RTable> g_tables;

// Layout with sent = rows - 1000, e.g. 10000 rows: 0 to 8999 sent, 9000 to 9499 "Write File"
// marked "no", 9500 to 9999 complete and unsent, the 500 a pick takes; returns false at the first
// step that is not SQLITE_DONE.
bool Fill(const fs::path& path, long long rows) {
  sqlite3* db = nullptr;
  sqlite3_open(path.string().c_str(), &db);
  // synchronous=OFF only speeds the fill; the benchmarks use the store's own connection opened
  // afterwards.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, oskel::store::kInsertLogSql, -1, &stmt, nullptr);
  bool ok = true;
  const long long sent = rows - 1000;
  for (long long i = 0; ok && i < rows; ++i) {
    if (i % 10000 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // Built per row and bound as SQLITE_STATIC, which holds because the string lives until after
    // this iteration's step.
    const std::string data = EventData(i);
    sqlite3_bind_text(stmt, 1, "Event", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, i < sent + 500 && i >= sent ? "Write File" : "Create Process", -1,
                      SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, "2024-03-05 12:00:00", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, i < sent ? "2024-03-05 12:04:00" : "", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, i < sent + 500 && i >= sent ? "no" : "yes", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 7, 1);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    if (i % 10000 == 9999 || i == rows - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
  // TRUNCATE folds the write-ahead log into the database file before the store reopens it.
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return ok;
}

// Builds the table inside the first benchmark that asks, outside its timed loop; on failure
// nothing is cached, so a later benchmark tries again.
RTable* Table(long long rows) {
  auto it = g_tables.find(rows);
  if (it != g_tables.end()) return &it->second;
  RTable t;
  t.path = g_dir / ("rows" + std::to_string(rows) + ".db");
  // The first OpenStore lays down the schema and its connection closes at the end of this
  // expression, before Fill opens its own handle.
  if (!OpenStore(t.path) || !Fill(t.path, rows)) return nullptr;
  t.conn = OpenStore(t.path);
  if (!t.conn) return nullptr;
  t.store = std::make_unique<TDatabase>(*t.conn, nullptr);
  // Map nodes do not move, so the returned pointer stays valid until g_tables.clear().
  return &g_tables.emplace(rows, std::move(t)).first->second;
}

// Each iteration times one pick; ReleaseSent, with timing paused, hands the 500 rows back so every
// iteration sees the same table.
void BM_GetNewLogs(benchmark::State& state) {
  RTable* t = Table(state.range(0));
  if (t == nullptr) return state.SkipWithError("cannot build the table");
  for (auto _ : state) {
    TListLog picked = t->store->GetNewLogs();
    state.PauseTiming();
    if (picked.size() != 500) state.SkipWithError("the pick did not take 500 rows");
    t->store->ReleaseSent(picked);
    state.ResumeTiming();
  }
  // Iterations times 500 yields the items_per_second counter.
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_GetNewLogs)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same pick and stamp through bare SQLite, the indexes forbidden.
void BM_GetNewLogsNoIndexBaseline(benchmark::State& state) {
  RTable* t = Table(state.range(0));
  if (t == nullptr) return state.SkipWithError("cannot build the table");
  sqlite3* db = t->conn->handle();
  std::string pick = oskel::store::kPickSql;
  // Replacing zero characters inserts " NOT INDEXED" before the first " where" of the pick, where
  // SQLite accepts it after a table name.
  pick.replace(pick.find(" where"), 0, " NOT INDEXED");
  for (auto _ : state) {
    std::vector<long long> ids;
    {
      // Holding the connection's mutex keeps other users of it off the handle; BEGIN IMMEDIATE
      // takes the write lock before the select, as a pick followed by a stamp needs.
      std::lock_guard<std::mutex> g(t->conn->lock());
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_stmt* sel = nullptr;
      // Both statements are prepared inside the timed part, so their preparation counts in the
      // baseline.
      sqlite3_prepare_v2(db, pick.c_str(), -1, &sel, nullptr);
      while (sqlite3_step(sel) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(sel, 0));
      sqlite3_finalize(sel);
      sqlite3_stmt* upd = nullptr;
      sqlite3_prepare_v2(db, oskel::store::kStampSql, -1, &upd, nullptr);
      for (long long id : ids) {
        // Parameter 1 is the stamp time and 2 the rowid, one update per picked row.
        sqlite3_bind_text(upd, 1, "2024-03-05 12:08:00", -1, SQLITE_STATIC);
        sqlite3_bind_int64(upd, 2, id);
        sqlite3_step(upd);
        sqlite3_reset(upd);
      }
      sqlite3_finalize(upd);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    if (ids.size() != 500) state.SkipWithError("the pick did not take 500 rows");
    // Only rowid is filled in the rows handed to ReleaseSent.
    TListLog back;
    for (long long id : ids) {
      back.emplace_back();
      back.back().rowid = id;
    }
    t->store->ReleaseSent(back);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_GetNewLogsNoIndexBaseline)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// No item count is set, so Finalize compares Counts by time against one pick.
void BM_Counts(benchmark::State& state) {
  RTable* t = Table(state.range(0));
  if (t == nullptr) return state.SkipWithError("cannot build the table");
  for (auto _ : state) {
    TStoreCounts c;
    if (!t->store->Counts(&c).ok()) state.SkipWithError("Counts failed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Counts)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// ---- Ratios -----------------------------------------------------------------------------------

// Prints the usual table, then each figure as a ratio to its baseline of this run.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each iteration run's real time per iteration in milliseconds, keyed by name; the 1e-6
  // factor converts from nanoseconds, though all three benchmarks here report milliseconds.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      rates_[r.benchmark_name()] = it != r.counters.end() ? double(it->second) : 0.0;
      ms_[r.benchmark_name()] =
          r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1.0 : 1e-6);
    }
  }
  // Prints a line only when both of its figures ran, so a --benchmark_filter that drops either
  // leaves it out; e.g. 40 ms without indexes against 0.2 ms prints "200 x faster".
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios against the baselines of this run\n");
    // These strings match benchmark_name() of the Arg runs, such as "BM_GetNewLogs/10000".
    for (const char* rows : {"10000", "100000", "1000000"}) {
      std::string ours = std::string("BM_GetNewLogs/") + rows;
      std::string base = std::string("BM_GetNewLogsNoIndexBaseline/") + rows;
      if (ms_.count(ours) && ms_.count(base)) {
        std::printf("  GetNewLogs on %7s rows: %7.3f ms; no index %8.3f ms; %.0f x faster\n", rows,
                    ms_[ours], ms_[base], ms_[base] / ms_[ours]);
      }
      std::string counts = std::string("BM_Counts/") + rows;
      if (ms_.count(counts) && ms_.count(ours)) {
        std::printf("  Counts     on %7s rows: %7.3f ms = %.2f x one pick\n", rows, ms_[counts],
                    ms_[counts] / ms_[ours]);
      }
    }
  }

 private:
  std::map<std::string, double> rates_, ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The steady clock count in the folder name keeps separate runs apart.
  g_dir = fs::temp_directory_path() /
          ("oskel-store-bench-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(g_dir);
  // 16u << 20 is 16777216 bytes, the log size passed with a count of 3.
  oskel::ConfigureLog({(g_dir / "log.txt").string(), 16u << 20, 3});
  // Any value of the variable skips it; the SaveLogs comparison runs before Google Benchmark and
  // ignores --benchmark_filter.
  if (std::getenv("OSKEL_BENCH_NO_SAVE") == nullptr) CompareSaveLogs();

  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Clearing first closes the table connections before their files are deleted; the error_code
  // form of remove_all reports failure without throwing.
  g_tables.clear();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return 0;
}
