// Writing events, reading settings and picking events for the upload.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/statements.h"
#include "tools/localtime.h"
#include "unit/store_fixture.h"

namespace {

using oskel::test::StoreTest;

using StoreLogsTest = StoreTest;

// The first row is saved with full_data "no", which Counts reports as pending, and the second with
// "yes", reported as complete; nothing is sent before the first pick.
TEST_F(StoreLogsTest, PickTakesOnlyCompleteUnsentRowsAndMovesThemToSent) {
  ASSERT_TRUE(Save("Write File", "{\"p\":\"old pending\"}", "no"));
  ASSERT_TRUE(Save("Create Process", "{\"p\":\"complete\"}", "yes"));
  TStoreCounts c;
  ASSERT_TRUE(store_->Counts(&c).ok());
  EXPECT_EQ(std::tie(c.pending, c.complete, c.sent), std::make_tuple(1, 1, 0));

  // The pick returns only the complete row, and Counts then moves it from complete to sent while
  // the pending row stays where it was.
  TListLog picked = store_->GetNewLogs();
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].data, "{\"p\":\"complete\"}");
  ASSERT_TRUE(store_->Counts(&c).ok());
  EXPECT_EQ(std::tie(c.pending, c.complete, c.sent), std::make_tuple(1, 0, 1));

  // However often and however much later: a pending row is never handed out.
  for (int i = 0; i < 3; ++i) {
    // The manual clock moves a day at a time, so three passes show that no amount of age makes a
    // pending row eligible.
    clock_->Advance(std::chrono::hours(24));
    EXPECT_TRUE(store_->GetNewLogs().empty());
  }
  // Each raw_ read runs the store's Flush first; an empty time_sent shows that no pick ever
  // stamped the pending row.
  EXPECT_EQ(raw_->Text("SELECT time_sent FROM Logs WHERE full_data='no'"), "");
}

// Picks take at most 500 rows each, so 1200 complete rows come out as 500, 500 and 200, and a
// fourth pick returns nothing.
TEST_F(StoreLogsTest, PicksOf1200RowsAre500Then500Then200ThenNone) {
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(Save("Create Process", "{\"n\":\"" + std::to_string(i) + "\"}", "yes"));
  }
  // The log is cleared after the saves, so only the lines written by the picks are compared below.
  ClearLog();
  // seen holds the data of every picked row; a failed insert means a row was handed out twice, and
  // a final size of 1200 means none was missed.
  std::set<std::string> seen;
  for (size_t expected : {500u, 500u, 200u, 0u}) {
    TListLog picked = store_->GetNewLogs();
    EXPECT_EQ(picked.size(), expected);
    for (const RLog& log : picked) EXPECT_TRUE(seen.insert(log.data).second) << log.data;
  }
  EXPECT_EQ(seen.size(), 1200u);
  // The pick is logged as peers know it, whatever the store runs.
  const std::string pick =
      "select * from Logs where time_sent=\"\" and full_data=\"yes\" LIMIT 500";
  // Each pick writes two lines, the query text and the number of rows it took, so the empty fourth
  // pick still logs "row effected: 0".
  const std::vector<std::string> expected_log = {
      pick, "row effected: 500", pick, "row effected: 500",
      pick, "row effected: 200", pick, "row effected: 0"};
  EXPECT_EQ(LogLines(), expected_log);
}

// The saved log_time, 11:59:58, differs from the clock's time, so the checks can tell the event's
// own time from the pick's stamp.
TEST_F(StoreLogsTest, PickedRowsAreStampedWithTheClockInTheTableButNotInTheList) {
  ASSERT_TRUE(store_->SaveLogs("Event", "Edit Registry", "2024-03-05 11:59:58", "{\"k\":\"v\"}", "",
                               "yes", 1));
  // The manual clock does not move on its own, so a stamp formatted before the pick equals the one
  // the pick writes.
  const std::string stamp = oskel::FormatTimestamp(clock_->Now());
  TListLog picked = store_->GetNewLogs();
  ASSERT_EQ(picked.size(), 1u);
  const RLog& log = picked[0];
  EXPECT_EQ(log.type_log, "Event");
  EXPECT_EQ(log.name, "Edit Registry");
  EXPECT_EQ(log.log_time, "2024-03-05 11:59:58");
  EXPECT_EQ(log.data, "{\"k\":\"v\"}");
  // The returned RLog keeps an empty time_sent, even though its table row now holds the stamp.
  EXPECT_EQ(log.time_sent, "");
  EXPECT_EQ(log.level, 1);
  EXPECT_EQ(raw_->Text("SELECT time_sent FROM Logs WHERE rowid=" + std::to_string(log.rowid)),
            stamp);
  // 19 characters is the length of a time such as 2024-03-05 11:59:58, the same form as log_time.
  EXPECT_EQ(stamp.size(), 19u);
}

// Three rows are picked, then the first and third are handed back, as they would be after a post
// that failed for them.
TEST_F(StoreLogsTest, ReleaseSentHandsBackExactlyTheGivenRows) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Save("Create Process", std::to_string(i), "yes"));
  TListLog picked = store_->GetNewLogs();
  ASSERT_EQ(picked.size(), 3u);
  TListLog failed_post = {picked[0], picked[2]};
  // Releasing an empty list also reports success.
  ASSERT_TRUE(store_->ReleaseSent(failed_post));
  EXPECT_TRUE(store_->ReleaseSent({}));

  // Only the two released rows are picked again; the middle row is still marked as sent.
  TListLog again = store_->GetNewLogs();
  std::set<int64_t> ids;
  for (const RLog& log : again) ids.insert(log.rowid);
  EXPECT_EQ(ids, (std::set<int64_t>{picked[0].rowid, picked[2].rowid}));
  // All three rows carry a time_sent again: the two that were picked a second time and the one
  // that was never released.
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE time_sent<>''"), 3);
}

// The texts hold quotes, SQL, backslashes, mixed line ends, an embedded NUL, multibyte and invalid
// UTF-8, printf and parameter markers, and an empty string.
TEST_F(StoreLogsTest, HostileTextsAreStoredByteForByte) {
  const std::vector<std::string> texts = {
      "O'Brien's notes.txt",
      "'); DROP TABLE Logs; --",
      "\"C:\\Program Files\\a b\\x.exe\" --name=\"it's\" \\\\server\\share\\",
      "line one\nline two\r\nline three\r",
      std::string("before\0after", 12),
      "Übersicht – 日本語 \xF0\x9F\x99\x82",
      "\xFF\xFE not UTF-8 \xC3",
      "%s %d %n ?1 ?",
      "",
  };
  for (const std::string& text : texts) {
    // Each text goes into the type, name, log_time and data fields at once, so a single read shows
    // whether any of those fields was changed.
    ASSERT_TRUE(store_->SaveLogs(text, text, text, text, "", "yes", 1)) << text;
  }
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs"), static_cast<long long>(texts.size()));
  // All nine rows are complete and fewer than 500, so one pick returns every one of them.
  TListLog picked = store_->GetNewLogs();
  ASSERT_EQ(picked.size(), texts.size());
  std::multiset<std::string> got_data;
  for (const RLog& log : picked) {
    EXPECT_EQ(log.type_log, log.data);
    EXPECT_EQ(log.name, log.data);
    EXPECT_EQ(log.log_time, log.data);
    got_data.insert(log.data);
  }
  // A multiset compares the texts with their counts, including the empty one.
  EXPECT_EQ(got_data, std::multiset<std::string>(texts.begin(), texts.end()));
  // The values went in as values, not as SQL.
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE length(CAST(data AS BLOB))=12"
                      " AND hex(data) LIKE '%00%'"),
            1);
}

// One GetConfig lookup and the filter it should return.
struct ConfigCase {
  const char* object;
  const char* action;
  int32_t expected;
};

TEST_F(StoreLogsTest, GetConfigReadsTheFirstMatchingRowAndZeroOtherwise) {
  // This adds a second Registry/Add row after the default one, and a Custom row whose action holds
  // an escaped quote.
  raw_->Exec("INSERT INTO Config VALUES('Registry','Add',5),('Custom','O''Brien',4)");
  // The cases are a default value, a default of 0, a duplicate where the first row wins, a quoted
  // action, an unknown pair, injection attempts in both quote styles, and empty strings. Every
  // miss gives 0.
  const std::vector<ConfigCase> cases = {
      {"Process", "Create", 2},
      {"File", "Read", 0},
      {"Registry", "Add", 1},  // the default row comes first
      {"Custom", "O'Brien", 4},
      {"Process", "Suspend", 0},
      {"File' OR '1'='1", "Write", 0},
      {"File", "Write\" OR \"1\"=\"1", 0},
      {"", "", 0},
  };
  for (const ConfigCase& c : cases) {
    EXPECT_EQ(store_->GetConfig(c.object, c.action), c.expected) << c.object << "/" << c.action;
  }
  // Neither hits nor misses write anything to the diagnostic log.
  EXPECT_TRUE(LogLines().empty());
}

// Eight threads save 10000 rows each, every row with distinct data over 400 bytes long; rows with
// an odd i are "yes" and rows with an even i are "no".
TEST_F(StoreLogsTest, ConcurrentSaveLogsLosesNoRow) {
  constexpr int kThreads = 8, kRows = 10000;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < kRows; ++i) {
        std::string data = "{\"t\":\"" + std::to_string(t) + "\",\"i\":\"" + std::to_string(i) +
                           "\",\"pad\":\"" + std::string(400, 'p') + "\"}";
        if (!store_->SaveLogs("Event", "Write File", "t", data, "", i % 2 ? "yes" : "no", 1)) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // The count of distinct data reaches 80000 only if every row of every thread was stored.
  EXPECT_EQ(raw_->Int("SELECT count(DISTINCT data) FROM Logs"), kThreads * kRows);
  TStoreCounts c;
  ASSERT_TRUE(store_->Counts(&c).ok());
  // Half of each thread's i values are even, so 40000 rows are pending and 40000 are complete.
  EXPECT_EQ(c.pending, kThreads * kRows / 2);
  EXPECT_EQ(c.complete, kThreads * kRows / 2);
}

// Rows share transactions; a failing row must not take its neighbours down, nor go silently.
// ABORT undoes the failing insert only; ROLLBACK (what a full disk does) undoes the transaction
// of every row written with it. Either way every good row is stored, and the lost ones are
// counted and logged in "N events lost: <why>" lines that add up to them.
TEST_F(StoreLogsTest, ARowThatCannotBeWrittenLosesItselfOnlyAndIsCountedAndLogged) {
  // Each RAISE mode runs on an emptied table, with a trigger that rejects only rows named poison.
  for (const char* raise : {"ABORT", "ROLLBACK"}) {
    SCOPED_TRACE(raise);
    // DROP TRIGGER IF EXISTS lets the second round replace the trigger left by the first.
    raw_->Exec(
        "DELETE FROM Logs; DROP TRIGGER IF EXISTS poison;"
        "CREATE TRIGGER poison BEFORE INSERT ON Logs WHEN NEW.name='poison' BEGIN"
        " SELECT RAISE(" +
        std::string(raise) + ", 'poisoned row'); END");
    ClearLog();
    constexpr int kThreads = 8, kRows = 500;
    std::multiset<std::string> good;
    std::mutex good_lock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i) {
          const std::string data = std::to_string(t) + "/" + std::to_string(i);
          // i % 7 == 3 poisons i = 3, 10, …, 486, 493, which is 71 rows of each thread's 500.
          const bool poison = i % 7 == 3;
          // SaveLogs returns true even for a poisoned row, because it only queues the row; the
          // failure comes later, when the row is written.
          EXPECT_TRUE(store_->SaveLogs("Event", poison ? "poison" : "Write File", "t", data, "",
                                       "no", 1));
          if (!poison) {
            std::lock_guard<std::mutex> g(good_lock);
            good.insert(data);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    store_->Flush();
    // The stats are read after the Flush and before the store is replaced.
    const oskel::store::RWriterStats after = store_->WriterStats();
    store_ = std::make_unique<TDatabase>(*conn_, clock_);  // the old one reports what is left
    std::multiset<std::string> in_table;
    for (const std::string& d : raw_->Column("SELECT data FROM Logs")) in_table.insert(d);
    EXPECT_EQ(in_table, good);
    // 8 threads × (500 + 3) / 7 = 8 × 71 = 568 poisoned rows.
    const long long poisoned = kThreads * ((kRows + 3) / 7);
    EXPECT_EQ(after.lost, static_cast<uint64_t>(poisoned));
    EXPECT_EQ(after.stored, good.size());
    long long logged = 0;
    for (const std::string& line : LogLines()) {
      const std::string tail = " events lost: poisoned row";
      ASSERT_GE(line.size(), tail.size()) << line;
      ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
      // stoll reads the leading N of "N events lost: …" and stops at the first space.
      logged += std::stoll(line);
    }
    EXPECT_EQ(logged, poisoned);
    // 568 / 10 = 56, so the log must hold fewer than 56 loss lines for all 568 rows.
    EXPECT_LT(LogLines().size(), static_cast<size_t>(poisoned / 10))
        << "losses are reported a run at a time, not a row at a time";
  }
}

TEST_F(StoreLogsTest, SaveLogsQueuesAndReturnsWhileTheStoreIsHeld) {
  // other has no before hook, so its statements never flush the store.
  oskel::test::RawDb other(db_path_);
  other.Exec("BEGIN IMMEDIATE");  // another process writing, for less than the busy timeout
  // Each save returns while other holds the write lock.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Save("Create Process", std::to_string(i), "yes"));
  other.Exec("COMMIT");
  // raw_ flushes first, so by now the writer has stored all 50 queued rows.
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs"), 50);
  EXPECT_EQ(store_->WriterStats().lost, 0u);
}

TEST_F(StoreLogsTest, DestroyingTheStoreWritesWhatIsQueued) {
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(Save("Create Process", std::to_string(i), "yes"));
  // Destroying the store, with no Flush before it, must still write the 2000 queued rows.
  store_.reset();
  // plain has no flushing hook, because store_ is already gone.
  oskel::test::RawDb plain(db_path_);
  EXPECT_EQ(plain.Int("SELECT count(*) FROM Logs"), 2000);
}

TEST_F(StoreLogsTest, PickFromADatabaseHeldByAnotherWriterStampsNothing) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Save("Create Process", std::to_string(i), "yes"));
  ClearLog();
  // raw_ flushes before it runs BEGIN, so the three rows are stored before the lock is taken.
  raw_->Exec("BEGIN IMMEDIATE");  // another process writing, for longer than the busy timeout
  // While raw_ holds the write lock the pick cannot stamp its rows, so it returns nothing and logs
  // the locked error after its query text.
  EXPECT_TRUE(store_->GetNewLogs().empty());
  raw_->Exec("ROLLBACK");
  const std::vector<std::string> expected = {oskel::store::PickLogText(),
                                             "error get new logs: database is locked"};
  EXPECT_EQ(LogLines(), expected);
  // No row was stamped, so the next pick gets all three.
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE time_sent<>''"), 0);
  EXPECT_EQ(store_->GetNewLogs().size(), 3u);
}

TEST_F(StoreLogsTest, StoreErrorsAreLoggedWithTheirPrefixesAndNothingIsLost) {
  // A save, a config read and a pick run before the tables are renamed, so the renames happen
  // under statements already in use.
  ASSERT_TRUE(Save("Create Process", "{}", "yes"));  // statements are cached from here on
  EXPECT_EQ(store_->GetConfig("Process", "Create"), 2);
  ASSERT_EQ(store_->GetNewLogs().size(), 1u);
  raw_->Exec("ALTER TABLE Logs RENAME TO Logs_away; ALTER TABLE Config RENAME TO Config_away");
  ClearLog();

  // The save still returns true; the loss shows only when the writer runs, as the first log line.
  EXPECT_TRUE(Save("Create Process", "{}", "yes"));  // queued; the writer cannot store it
  store_->Flush();
  EXPECT_EQ(store_->GetConfig("Process", "Create"), 0);
  EXPECT_TRUE(store_->GetNewLogs().empty());
  // The lines come in call order: the writer's loss, the config read, the pick's query text and
  // then its error.
  const std::vector<std::string> expected = {
      "1 events lost: no such table: Logs",
      "error query: no such table: Config",
      oskel::store::PickLogText(),
      "error get new logs: no such table: Logs",
  };
  EXPECT_EQ(LogLines(), expected);
  TStoreCounts c;
  // Counts reports the failure instead of counts.
  EXPECT_FALSE(store_->Counts(&c).ok());

  // Once the tables are back, the cached statements work again.
  raw_->Exec("ALTER TABLE Logs_away RENAME TO Logs; ALTER TABLE Config_away RENAME TO Config");
  EXPECT_TRUE(Save("Create Process", "{}", "yes"));
  // Only the row saved now is picked; the row lost while the tables were away does not come back.
  EXPECT_EQ(store_->GetNewLogs().size(), 1u);
  EXPECT_EQ(store_->GetConfig("Process", "Create"), 2);
}

}  // namespace
