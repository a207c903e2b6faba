// Event ids: "<store id>-<rowid>", the store id drawn once per store and kept in its table Meta.
// The same row keeps its id across picks and restarts; a store made anew at the same path (the old
// one moved aside) gives its rows, whose rowids start again at 1, other ids; and no new row ever
// takes the id of a row deleted before it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tools/localtime.h"
#include "unit/store_fixture.h"

namespace {

using namespace std::chrono_literals;
using oskel::Status;
using oskel::test::RawDb;
using oskel::test::StoreTest;

class StoreEventIdTest : public StoreTest {
 protected:
  void SaveRows(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(Save("Create Process", "{}", "yes"));
  }
  // The event ids of a pick, handed back at once so the next pick offers the rows again.
  std::vector<std::string> PickIds(bool release = true) {
    TListLog picked = store_->GetNewLogs();
    std::vector<std::string> ids;
    for (const RLog& log : picked) ids.push_back(log.event_id);
    if (release) EXPECT_TRUE(store_->ReleaseSent(picked));
    return ids;
  }
  std::string StoreId() { return raw_->Text("SELECT value FROM Meta WHERE key='store_id'"); }
};

TEST_F(StoreEventIdTest, IdsAreTheStoreIdAndTheRowidAndSurviveARestart) {
  SaveRows(3);
  const std::vector<std::string> first = PickIds();
  ASSERT_EQ(first.size(), 3u);
  const std::string store_id = StoreId();
  EXPECT_TRUE(std::regex_match(store_id, std::regex("[0-9a-f]{32}"))) << store_id;
  const std::vector<std::string> rowids = raw_->Column("SELECT rowid FROM Logs ORDER BY rowid");
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], store_id + "-" + rowids[i]);

  EXPECT_EQ(PickIds(), first) << "offered again, a row keeps its id";
  OpenStore();
  EXPECT_EQ(StoreId(), store_id);
  EXPECT_EQ(PickIds(), first) << "after a restart too";
}

TEST_F(StoreEventIdTest, AStoreMovedAsideAndMadeAnewGivesOtherIds) {
  SaveRows(3);
  const std::vector<std::string> old_ids = PickIds(false);
  raw_.reset();
  store_.reset();
  conn_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(db_path_ + suffix, db_path_ + ".old" + suffix, ec);
  }
  ASSERT_FALSE(std::filesystem::exists(db_path_));
  OpenStore();
  SaveRows(3);
  const std::vector<std::string> new_ids = PickIds();
  ASSERT_EQ(new_ids.size(), 3u);
  EXPECT_EQ(raw_->Column("SELECT rowid FROM Logs ORDER BY rowid"),
            (std::vector<std::string>{"1", "2", "3"}))
      << "the new store's rowids start again as the old one's did";
  for (size_t i = 0; i < new_ids.size(); ++i) {
    EXPECT_NE(new_ids[i], old_ids[i]);
    EXPECT_EQ(new_ids[i].substr(new_ids[i].find('-')), old_ids[i].substr(old_ids[i].find('-')));
  }
}

// A store of an earlier version has no table Meta: it gets one, with its id, when it is opened,
// and keeps that id afterwards; a store id deleted behind the sensor's back is drawn anew by the
// next pick rather than stopping the upload.
TEST_F(StoreEventIdTest, AnOlderStoreGetsItsIdWhenOpenedAndAnIdDeletedIsDrawnAnew) {
  SaveRows(2);
  raw_->Exec("DROP TABLE Meta");
  OpenStore();
  const std::string given = StoreId();
  EXPECT_TRUE(std::regex_match(given, std::regex("[0-9a-f]{32}"))) << given;
  OpenStore();
  EXPECT_EQ(StoreId(), given) << "drawn once, kept by every later open";
  EXPECT_EQ(PickIds()[0].substr(0, 32), given);

  raw_->Exec("DELETE FROM Meta");
  const std::vector<std::string> ids = PickIds();
  ASSERT_EQ(ids.size(), 2u);
  const std::string redrawn = StoreId();
  EXPECT_NE(redrawn, given);
  EXPECT_EQ(ids[0].substr(0, 32), redrawn);
}

// SQLite gives a new row the largest rowid plus one: were the newest row deleted, the next event
// would get the rowid, and so the event id, of one the collector has already kept, and be dropped
// there as its duplicate. Retention keeps the newest row for that.
TEST_F(StoreEventIdTest, NoNewRowTakesTheIdOfADeletedOne) {
  SaveRows(5);
  std::vector<std::string> sent = PickIds(false);
  ASSERT_EQ(sent.size(), 5u);
  raw_->Exec("UPDATE Logs SET time_sent='" + oskel::FormatTimestamp(clock_->Now() - 24h * 30) +
             "'");
  store_->SetRetention({std::chrono::hours(24 * 7), 0});
  EXPECT_EQ(store_->Retain().aged, 4) << "every aged row but the newest";
  // Over a cap every row would go too; the newest stays.
  store_->SetRetention({std::chrono::seconds(0), 1});
  (void)store_->Retain();
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs"), 1);

  SaveRows(2);
  for (const std::string& id : PickIds()) {
    EXPECT_EQ(std::find(sent.begin(), sent.end(), id), sent.end()) << id << " was sent before";
  }
}

}  // namespace
