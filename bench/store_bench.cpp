// Store speeds, each against a baseline measured in the same run:
//   SaveLogs rows/s from 1, 4 and 8 threads  vs  a bare SQLite insert loop (one thread, same
//                                                 pragmas, same row) - the ceiling of one writer;
//   GetNewLogs on 10^4, 10^5, 10^6 rows      vs  the same pick with the indexes forbidden
//                                                 (NOT INDEXED), i.e. the plain statement;
//   Counts on the same tables (oskel status, the terminal's tick line).
// Each pick takes 500 rows: the rows are handed back (ReleaseSent) outside the timed part.
//
// Run: build-*/bench/store_bench [--benchmark_filter=...]. Database files go to the temp folder
// (about 700 MB for the largest table) and are removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/UDatabase.h"
#include "store/statements.h"
#include "tools/log.h"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

// A process event of the usual size (about 600 bytes of data).
std::string EventData(long long n) {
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

std::unique_ptr<TStoreConnection> OpenStore(const fs::path& path) {
  oskel::Status st;
  auto conn = TStoreConnection::Open(path.string(), TConfigDefaults::Linux, &st);
  if (!conn) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.string().c_str(), st.message().c_str());
  }
  return conn;
}

// ---- SaveLogs ---------------------------------------------------------------------------------

std::unique_ptr<TStoreConnection> g_save_conn;
std::unique_ptr<TDatabase> g_save_store;

void BM_RawInsertBaseline(benchmark::State& state) {
  const fs::path path = g_dir / "raw.db";
  { auto created = OpenStore(path); }  // same schema, indexes and pragmas
  sqlite3* db = nullptr;
  sqlite3_open(path.string().c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, oskel::store::kInsertLogSql, -1, &stmt, nullptr);
  const std::string data = EventData(1);
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, "Event", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "Create Process", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, "2024-03-05 12:00:00", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, "yes", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 7, 1);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertBaseline)->UseRealTime();

void BM_SaveLogs(benchmark::State& state) {
  const std::string data = EventData(state.thread_index());
  for (auto _ : state) {
    if (!g_save_store->SaveLogs("Event", "Create Process", "2024-03-05 12:00:00", data, "", "yes",
                                1)) {
      state.SkipWithError("SaveLogs failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveLogs)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

// ---- Picks on large tables --------------------------------------------------------------------

// A table of `rows` events as a running sensor accumulates them: nearly all sent, 500 pending
// file events, and the newest 500 complete and unsent.
struct RTable {
  fs::path path;
  std::unique_ptr<TStoreConnection> conn;
  std::unique_ptr<TDatabase> store;
};
std::map<long long, RTable> g_tables;

bool Fill(const fs::path& path, long long rows) {
  sqlite3* db = nullptr;
  sqlite3_open(path.string().c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, oskel::store::kInsertLogSql, -1, &stmt, nullptr);
  bool ok = true;
  const long long sent = rows - 1000;
  for (long long i = 0; ok && i < rows; ++i) {
    if (i % 10000 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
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
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return ok;
}

RTable* Table(long long rows) {
  auto it = g_tables.find(rows);
  if (it != g_tables.end()) return &it->second;
  RTable t;
  t.path = g_dir / ("rows" + std::to_string(rows) + ".db");
  if (!OpenStore(t.path) || !Fill(t.path, rows)) return nullptr;
  t.conn = OpenStore(t.path);
  if (!t.conn) return nullptr;
  t.store = std::make_unique<TDatabase>(*t.conn, nullptr);
  return &g_tables.emplace(rows, std::move(t)).first->second;
}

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
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_GetNewLogs)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same pick and stamp through bare SQLite, the indexes forbidden.
void BM_GetNewLogsNoIndexBaseline(benchmark::State& state) {
  RTable* t = Table(state.range(0));
  if (t == nullptr) return state.SkipWithError("cannot build the table");
  sqlite3* db = t->conn->handle();
  std::string pick = oskel::store::kPickSql;
  pick.replace(pick.find(" where"), 0, " NOT INDEXED");
  for (auto _ : state) {
    std::vector<long long> ids;
    {
      std::lock_guard<std::mutex> g(t->conn->lock());
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_stmt* sel = nullptr;
      sqlite3_prepare_v2(db, pick.c_str(), -1, &sel, nullptr);
      while (sqlite3_step(sel) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(sel, 0));
      sqlite3_finalize(sel);
      sqlite3_stmt* upd = nullptr;
      sqlite3_prepare_v2(db, oskel::store::kStampSql, -1, &upd, nullptr);
      for (long long id : ids) {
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
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios against the baselines of this run\n");
    double raw = rates_["BM_RawInsertBaseline/real_time"];
    for (int threads : {1, 4, 8}) {
      std::string name = "BM_SaveLogs/real_time/threads:" + std::to_string(threads);
      if (raw > 0 && rates_.count(name)) {
        std::printf("  SaveLogs, %d thread(s): %8.0f rows/s = %.2f x bare insert (%.0f rows/s)\n",
                    threads, rates_[name], rates_[name] / raw, raw);
      }
    }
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
  g_dir = fs::temp_directory_path() /
          ("oskel-store-bench-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(g_dir);
  oskel::ConfigureLog({(g_dir / "log.txt").string(), 16u << 20, 3});
  g_save_conn = OpenStore(g_dir / "save.db");
  if (!g_save_conn) return 1;
  g_save_store = std::make_unique<TDatabase>(*g_save_conn, nullptr);

  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  g_tables.clear();
  g_save_store.reset();
  g_save_conn.reset();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return 0;
}
