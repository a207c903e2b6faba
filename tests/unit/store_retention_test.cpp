// Retention: sent rows age out after keep_sent; over the cap the oldest sent rows go first, then
// the oldest unsent ones, pending and set-aside ones, only as many as bring the store under its
// cap, never a row an upload has in flight; one line a pass counts what went, and the file gives
// its pages back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/fs.h"
#include "tools/localtime.h"
#include "unit/store_fixture.h"

namespace {

using namespace std::chrono_literals;
using oskel::Status;
using oskel::test::RawDb;
using oskel::test::StoreTest;
using oskel::test::TempDir;

// A cap in the log's form: MiB with one decimal.
std::string FormatMiB(uint64_t bytes) {
  const uint64_t tenths = (bytes * 10 + (1u << 19)) >> 20;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// The bytes of pages in use, as the store measures them, on a connection of the test's own.
int64_t UsedBytes(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int64_t used = -1;
  if (sqlite3_prepare_v2(
          db,
          "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count(),"
          " pragma_freelist_count(), pragma_page_size()",
          -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    used = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return used;
}

class StoreRetentionTest : public StoreTest {
 protected:
  // `count` rows of about 2 KB; sent `age` ago when `age` is given, else complete and unsent.
  void Rows(int count, const std::string& tag, std::optional<std::chrono::hours> age) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(Save("Create Process", tag + std::string(2000, 'x'), "yes"));
    }
    if (age) {
      raw_->Exec("UPDATE Logs SET time_sent='" + oskel::FormatTimestamp(clock_->Now() - *age) +
                 "' WHERE time_sent='' AND data LIKE '" + tag + "%'");
    }
  }
  long long Count(const std::string& tag) {
    return raw_->Int("SELECT count(*) FROM Logs WHERE data LIKE '" + tag + "%'");
  }
};

TEST_F(StoreRetentionTest, SentRowsAgeOutAfterKeepSentAndNothingElseDoes) {
  Rows(2500, "old-sent", 24h * 8);
  Rows(10, "new-sent", 24h * 6);
  Rows(10, "unsent", std::nullopt);
  Rows(10, "pending", std::nullopt);
  raw_->Exec("UPDATE Logs SET full_data='no' WHERE data LIKE 'pending%'");
  Rows(10, "refused", std::nullopt);
  raw_->Exec("UPDATE Logs SET full_data='refused' WHERE data LIKE 'refused%'");
  // Sent a year ago, but its post is not answered yet: not aged out while in flight.
  Rows(1, "in-flight", 24h * 365);
  const int64_t in_flight = raw_->Int("SELECT rowid FROM Logs WHERE data LIKE 'in-flight%'");
  store_->SetInFlightRows([in_flight] { return std::vector<int64_t>{in_flight}; });

  store_->SetRetention({std::chrono::hours(24 * 7), 0});
  ClearLog();
  TRetentionReport r = store_->Retain();
  EXPECT_EQ(r.aged, 2500);
  EXPECT_EQ(Count("in-flight"), 1);
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{"retention: aged out 2500 sent events (keep_sent 7d); dropped "
                                     "0 events over the cap: 0 sent, 0 unsent, 0 pending, 0 set "
                                     "aside"});
  EXPECT_EQ(Count("old-sent"), 0);
  for (const char* kept : {"new-sent", "unsent", "pending", "refused"}) {
    EXPECT_EQ(Count(kept), 10) << kept;
  }

  store_->SetRetention({std::chrono::seconds(0), 0});  // keep_sent 0: kept for ever
  Rows(10, "older-sent", 24h * 365);
  ClearLog();
  EXPECT_EQ(store_->Retain().aged, 0);
  EXPECT_EQ(Count("older-sent"), 10);
  EXPECT_EQ(LogLines(), std::vector<std::string>{}) << "a pass that deletes nothing says nothing";
}

TEST_F(StoreRetentionTest, OverTheCapSentRowsGoFirstThenTheOldestUnsentAndTheFileShrinks) {
  Rows(3000, "sent", 1h);
  Rows(3000, "unsent-a", std::nullopt);
  Rows(3000, "unsent-b", std::nullopt);
  store_->Retain();  // no cap yet: only the pages and the log are tidied
  const uint64_t full = oskel::FileSize(db_path_);

  // Room for half the rows: every sent row goes, then the oldest unsent rows until the rest fits.
  const uint64_t used = static_cast<uint64_t>(
      raw_->Int("SELECT (page_count - freelist_count) * page_size FROM pragma_page_count(), "
                "pragma_freelist_count(), pragma_page_size()"));
  const uint64_t cap = used / 2;
  store_->SetRetention({std::chrono::hours(24 * 7), cap});
  ClearLog();
  TRetentionReport r = store_->Retain();
  EXPECT_EQ(r.capped_sent, 3000);
  EXPECT_GT(r.capped_unsent, 0);
  EXPECT_LT(r.capped_unsent, 3000);
  EXPECT_LE(r.used_bytes, cap);
  EXPECT_EQ(Count("sent"), 0);
  EXPECT_EQ(Count("unsent-b"), 3000) << "the newest unsent rows are kept";
  EXPECT_EQ(Count("unsent-a"), 3000 - r.capped_unsent);
  EXPECT_EQ(CountLines("retention: aged out 0 sent events (keep_sent 7d); dropped " +
                       std::to_string(3000 + r.capped_unsent) + " events over the cap of " +
                       FormatMiB(cap) + " (max_db_mb): 3000 sent, " +
                       std::to_string(r.capped_unsent) + " unsent, 0 pending, 0 set aside"),
            1);
  EXPECT_LT(oskel::FileSize(db_path_), full * 2 / 3) << "free pages go back to the file system";
  EXPECT_EQ(oskel::FileSize(db_path_ + "-wal"), 0u) << "the write-ahead log is cut back";
}

// Caps from 1 MiB up, each over a store that holds more than it allows, of every kind of row:
// the pass deletes rows in their order (oldest sent, by the time of their pick; then complete
// unsent, pending and set-aside rows, oldest first) until the store is under its cap, and not
// more than one step (the rows of one page) beyond what had to go: what had to go is found on a
// copy of the store taken before, as the fewest first rows of the same order whose deletion brings
// it under. The rows of an upload in flight (here the oldest sent ones, the first to go otherwise)
// are all kept.
TEST_F(StoreRetentionTest, OverTheCapItDeletesOnlyWhatBringsTheStoreUnderItAndNoRowInFlight) {
  struct Case {
    int64_t cap_mb;
    int sent, unsent, pending, set_aside;
  } cases[] = {
      {1, 1000, 1500, 1000, 1000},  // ~5 MB over 1 MiB: every kind goes, set-aside rows too
      {2, 1500, 2500, 200, 50},
      {8, 6000, 4000, 500, 100},
      {64, 6000, 48000, 1500, 300},  // a few MB over: sent rows go, not all of them
  };
  constexpr int kInFlight = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE("max_db_mb " + std::to_string(c.cap_mb));
    TempDir dir;
    const std::string path = dir.File("data.db");
    Status st;
    std::unique_ptr<TStoreConnection> conn =
        TStoreConnection::Open(path, TConfigDefaults::Linux, &st);
    ASSERT_NE(conn, nullptr) << st.message();
    TDatabase store(*conn, clock_);
    {
      RawDb raw(path);
      // Data of 1100 to 1299 bytes. Sent rows are stamped newest first, so the order of their
      // times is not that of their row ids; the last kInFlight of them are the oldest and in
      // flight.
      const std::string insert =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?N) INSERT INTO "
          "Logs(type,name,log_time,data,time_sent,full_data,level) SELECT 'Event','Create Process',"
          "'2024-03-05 "
          "12:00:00','{\"pad\":\"'||substr(hex(zeroblob(700)),1,1100+(i*37)%200)||'\"}',"
          "?SENT,?FULL,1 FROM n";
      auto fill = [&](int count, const std::string& sent, const std::string& full) {
        std::string sql = insert;
        sql.replace(sql.find("?N"), 2, std::to_string(count));
        sql.replace(sql.find("?SENT"), 5, sent);
        sql.replace(sql.find("?FULL"), 5, "'" + full + "'");
        raw.Exec(sql);
      };
      raw.Exec("BEGIN");
      fill(c.sent, "strftime('%Y-%m-%d %H:%M:%S', 1709640000 - i, 'unixepoch')", "yes");
      fill(c.unsent, "''", "yes");
      fill(c.pending, "''", "no");
      fill(c.set_aside, "''", "refused");
      raw.Exec("COMMIT");
    }
    std::vector<int64_t> in_flight;
    for (int64_t id = c.sent - kInFlight + 1; id <= c.sent; ++id) in_flight.push_back(id);
    store.SetInFlightRows([in_flight] { return in_flight; });

    // The order the rows go in, in-flight rows left out.
    std::vector<int64_t> order;
    {
      RawDb raw(path);
      const std::string not_in_flight = " AND rowid NOT BETWEEN " + std::to_string(in_flight[0]) +
                                        " AND " + std::to_string(in_flight.back());
      for (const std::string& where :
           {"time_sent<>''" + not_in_flight + " ORDER BY time_sent, rowid",
            std::string("time_sent='' AND full_data='yes' ORDER BY rowid"),
            std::string("full_data='no' ORDER BY rowid"),
            std::string("full_data='refused' ORDER BY rowid")}) {
        for (const std::string& id : raw.Column("SELECT rowid FROM Logs WHERE " + where)) {
          order.push_back(std::stoll(id));
        }
      }
      raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string copy = dir.File("copy.db");
    std::filesystem::copy_file(path, copy);

    const uint64_t cap = static_cast<uint64_t>(c.cap_mb) << 20;
    store.SetRetention({std::chrono::hours(24 * 7), cap});
    ClearLog();
    const TRetentionReport r = store.Retain();

    RawDb raw(path);
    const int64_t total = c.sent + c.unsent + c.pending + c.set_aside;
    const int64_t deleted = total - raw.Int("SELECT count(*) FROM Logs");

    // What had to go: on the copy, the fewest of the first rows of the order whose deletion leaves
    // it under the cap, looked for near what the pass deleted (the rows up to there deleted once,
    // then each try's rest in a savepoint).
    size_t needed = 0;
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* del = nullptr;
      sqlite3_prepare_v2(db, "DELETE FROM Logs WHERE rowid IN (SELECT value FROM json_each(?1))",
                         -1, &del, nullptr);
      // Deletes order[from, to) in one statement.
      auto remove = [&](size_t from, size_t to) {
        std::string ids = "[";
        for (size_t i = from; i < to; ++i) ids += (i > from ? "," : "") + std::to_string(order[i]);
        ids += "]";
        sqlite3_bind_text(del, 1, ids.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(del);
        sqlite3_reset(del);
      };
      constexpr size_t kNear = 64;
      size_t lo = static_cast<size_t>(deleted) > kNear ? deleted - kNear : 0;
      size_t hi = std::min(order.size(), static_cast<size_t>(deleted) + kNear);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      const size_t base = lo;
      remove(0, base);
      // Whether the first k rows (k >= base) gone leave the copy under the cap.
      auto under_after = [&](size_t k) {
        sqlite3_exec(db, "SAVEPOINT k", nullptr, nullptr, nullptr);
        remove(base, k);
        const bool under = UsedBytes(db) <= static_cast<int64_t>(cap);
        sqlite3_exec(db, "ROLLBACK TO k; RELEASE k", nullptr, nullptr, nullptr);
        return under;
      };
      if (under_after(lo)) {
        needed = lo;  // at most: far fewer rows had to go
      } else if (!under_after(hi)) {
        needed = hi + 1;  // at least
      } else {
        while (hi - lo > 1) {  // over after lo rows, under after hi
          const size_t mid = (lo + hi) / 2;
          (under_after(mid) ? hi : lo) = mid;
        }
        needed = hi;
      }
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_finalize(del);
      sqlite3_close(db);
    }
    ASSERT_LT(needed, order.size()) << "the case must leave rows to keep";
    EXPECT_LE(r.used_bytes, cap);
    EXPECT_LE(static_cast<uint64_t>(raw.Int("SELECT (page_count - freelist_count) * page_size "
                                            "FROM pragma_page_count(), pragma_freelist_count(), "
                                            "pragma_page_size()")),
              cap);
    // The store counts its space in pages: fewer rows than fill one may free nothing, and which
    // pages a deletion empties depends on how the rows were deleted (in how many statements), so
    // what had to go is known to within a page's rows. One step is that many.
    const int64_t page_rows = (raw.Int("PRAGMA page_size") + 1099) / 1100;
    EXPECT_LE(deleted, static_cast<int64_t>(needed) + page_rows)
        << "deleted " << deleted << " where " << needed << " had to go";
    EXPECT_EQ(r.capped_sent + r.capped_unsent + r.capped_pending + r.capped_refused, deleted);
    // Exactly the first rows of the order went.
    std::vector<int64_t> kept;
    for (const std::string& id : raw.Column("SELECT rowid FROM Logs"))
      kept.push_back(std::stoll(id));
    std::set<int64_t> kept_set(kept.begin(), kept.end());
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(kept_set.count(order[i]), i < static_cast<size_t>(deleted) ? 0u : 1u)
          << "row " << order[i] << ", number " << i << " in the order of deletion";
    }
    for (int64_t id : in_flight) EXPECT_EQ(kept_set.count(id), 1u) << "in-flight row " << id;
    EXPECT_EQ(LogLines(),
              std::vector<std::string>{
                  "retention: aged out 0 sent events (keep_sent 7d); dropped " +
                  std::to_string(deleted) + " events over the cap of " + FormatMiB(cap) +
                  " (max_db_mb): " + std::to_string(r.capped_sent) + " sent, " +
                  std::to_string(r.capped_unsent) + " unsent, " + std::to_string(r.capped_pending) +
                  " pending, " + std::to_string(r.capped_refused) + " set aside"});
  }
}

}  // namespace
