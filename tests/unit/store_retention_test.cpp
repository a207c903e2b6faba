// Retention: sent rows age out after keep_sent; over the cap the oldest sent rows go first, then
// the oldest unsent ones (counted and logged), and the file gives its pages back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tools/fs.h"
#include "tools/localtime.h"
#include "unit/store_fixture.h"

namespace {

using namespace std::chrono_literals;
using oskel::test::StoreTest;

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
  raw_->Exec("UPDATE Logs SET time_sent='refused 2000-01-01 00:00:00' WHERE data LIKE 'refused%'");

  store_->SetRetention({std::chrono::hours(24 * 7), 0});
  TRetentionReport r = store_->Retain();
  EXPECT_EQ(r.aged, 2500);
  EXPECT_EQ(Count("old-sent"), 0);
  for (const char* kept : {"new-sent", "unsent", "pending", "refused"}) {
    EXPECT_EQ(Count(kept), 10) << kept;
  }

  store_->SetRetention({std::chrono::seconds(0), 0});  // keep_sent 0: kept for ever
  Rows(10, "older-sent", 24h * 365);
  EXPECT_EQ(store_->Retain().aged, 0);
  EXPECT_EQ(Count("older-sent"), 10);
}

TEST_F(StoreRetentionTest, OverTheCapSentRowsGoFirstThenTheOldestUnsentAndTheFileShrinks) {
  Rows(3000, "sent", 1h);
  Rows(3000, "unsent-a", std::nullopt);
  Rows(3000, "unsent-b", std::nullopt);
  store_->Retain();  // no cap yet: only the pages and the log are tidied
  const uint64_t full = oskel::FileSize(db_path_);

  // Room for half the rows: every sent row goes, then the oldest unsent rows, a thousand at a
  // time, until the rest fits.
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
  EXPECT_EQ(CountLines("dropped " + std::to_string(r.capped_unsent) +
                       " unsent events: the store is over its cap"),
            1);
  EXPECT_LT(oskel::FileSize(db_path_), full * 2 / 3) << "free pages go back to the file system";
  EXPECT_EQ(oskel::FileSize(db_path_ + "-wal"), 0u) << "the write-ahead log is cut back";
}

}  // namespace
