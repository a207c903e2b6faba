// The enrichment pass: pending file events completed with their file's detail record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "unit/store_fixture.h"

namespace {

using oskel::test::StoreTest;

// A fixed alert_time lets every expected envelope be compared byte for byte.
constexpr char kTime[] = "2024-03-05 12:00:00";

// A file event's envelope as the file monitor stores it.
std::string Envelope(const std::string& fields) {
  // Inputs and expectations are built by the same function, so only the fields object differs and
  // a whole data column can be compared.
  return std::string("{\"alert_time\":\"") + kTime +
         "\",\"object\":\"File\",\"action\":\"Write\",\"fields\":" + fields + "}";
}

class StoreEnrichTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The builder records each path under a lock, because a pass may call it on several threads.
    // Its answer comes from records_, and an unknown path gives "", which the pass treats as a
    // failed build.
    store_->SetDetailBuilder([this](const std::string& path) {
      std::lock_guard<std::mutex> g(built_lock_);
      built_.push_back(path);
      auto it = records_.find(path);
      return it != records_.end() ? it->second : std::string();
    });
  }
  // full_data "no" marks the row pending. The largest rowid is the new row's, since these tests
  // only add rows.
  int64_t SavePending(const std::string& data) {
    EXPECT_TRUE(Save("Write File", data, "no"));
    return raw_->Int("SELECT max(rowid) FROM Logs");
  }
  std::string DataOf(int64_t rowid) {
    return raw_->Text("SELECT data FROM Logs WHERE rowid=" + std::to_string(rowid));
  }
  // full_data holds the row's "yes"/"no" enrichment state.
  std::string StateOf(int64_t rowid) {
    return raw_->Text("SELECT full_data FROM Logs WHERE rowid=" + std::to_string(rowid));
  }

  std::map<std::string, std::string> records_;  // path -> the detail record the builder yields
  std::mutex built_lock_;
  std::vector<std::string> built_;  // paths the builder was called for
};

struct MergeCase {
  const char* label;
  std::string fields;
  std::string path;    // the path the builder must be asked for
  std::string record;  // what the builder yields
  std::string merged;  // the fields object stored afterwards
};

TEST_F(StoreEnrichTest, CompletesEachRowWithTheRecordMergedAfterItsFields) {
  // Stored fields come back with "/" escaped as "\/", and a key present in both objects is kept
  // twice, the event's first. An empty or non-object record leaves the fields as they were, yet
  // the row still completes. When file_path_escaped reads back, its raw bytes are what the builder
  // is asked for; when it does not, as with "%G", file_path is used instead.
  const std::vector<MergeCase> cases = {
      {"record appended", R"({"file_name":"a.txt","file_path":"/srv/a.txt","pid":"12"})",
       "/srv/a.txt", R"({"md5":"0cc1","file_size":"3"})",
       R"({"file_name":"a.txt","file_path":"\/srv\/a.txt","pid":"12","md5":"0cc1","file_size":"3"})"},
      {"shared key kept twice, fields first", R"({"file_path":"/x","pid":"1"})", "/x",
       R"({"pid":"2"})", R"({"file_path":"\/x","pid":"1","pid":"2"})"},
      {"backslashes reach the builder as one", R"({"file_path":"/Users\\a\\b.txt"})",
       "/Users\\a\\b.txt", R"({"owner":"O'Brien \"x\""})",
       R"({"file_path":"\/Users\\a\\b.txt","owner":"O'Brien \"x\""})"},
      {"a name placed in no folder is asked for as no file", R"({"file_path":"(gone)/f.txt"})", "",
       R"({"md5":"No hash"})", R"({"file_path":"(gone)\/f.txt","md5":"No hash"})"},
      {"failed build keeps the fields", R"({"file_path":"/gone","pid":"7"})", "/gone", "",
       R"({"file_path":"\/gone","pid":"7"})"},
      {"record that is not an object keeps the fields", R"({"file_path":"/odd"})", "/odd",
       "not json", R"({"file_path":"\/odd"})"},

      {"a name that is not UTF-8 reaches the builder as its real bytes",
       "{\"file_path\":\"/d/\xEF\xBF\xBD\",\"file_path_escaped\":\"/d/%FF\",\"pid\":\"3\"}", "/d/\xFF",
       R"({"md5":"1"})",
       "{\"file_path\":\"\\/d\\/\xEF\xBF\xBD\",\"file_path_escaped\":\"\\/d\\/%FF\",\"pid\":\"3\","
       "\"md5\":\"1\"}"},
      {"an escaped path that cannot be read back: file_path is asked for",
       R"({"file_path":"/e/x","file_path_escaped":"/e/%G"})", "/e/x", R"({"md5":"2"})",
       R"({"file_path":"\/e\/x","file_path_escaped":"\/e\/%G","md5":"2"})"},
  };
  std::vector<int64_t> rows;
  for (const MergeCase& c : cases) {
    // records_ is keyed by the path the builder must receive, so a wrong path yields "" and the
    // merged data shows it.
    records_[c.path] = c.record;
    rows.push_back(SavePending(Envelope(c.fields)));
  }
  // A complete row shows that a pass touches only pending rows.
  ASSERT_TRUE(Save("Create Process", "{\"complete\":\"untouched\"}", "yes"));

  EXPECT_TRUE(store_->GetFullData());

  std::vector<std::string> expected_paths;
  for (const MergeCase& c : cases) expected_paths.push_back(c.path);
  // Both lists are sorted because threads may call the builder in any order. Equality proves each
  // pending row was built once and the complete row never.
  std::sort(built_.begin(), built_.end());
  std::sort(expected_paths.begin(), expected_paths.end());
  EXPECT_EQ(built_, expected_paths);  // pending rows only, each once (on any thread)
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(StateOf(rows[i]), "yes");
    EXPECT_EQ(DataOf(rows[i]), Envelope(cases[i].merged));
  }
  EXPECT_EQ(raw_->Text("SELECT data FROM Logs WHERE name='Create Process'"),
            "{\"complete\":\"untouched\"}");
}

// A pass reads the pending rows a select at a time, oldest first, until a select comes back short.
TEST_F(StoreEnrichTest, APassWorksThroughEveryPendingRowASelectAtATime) {
  store_->SetEnrichRows(3);
  // A pass over an empty store logs one select that returns 0 rows; that is the first pair of
  // expected lines.
  EXPECT_TRUE(store_->GetFullData());
  std::vector<int64_t> rows;
  for (int i = 0; i < 7; ++i) rows.push_back(SavePending(Envelope(R"({"file_path":"/f"})")));
  // Seven rows at three a select come back as 3, 3 and 1, and the short select of 1 ends the pass.
  EXPECT_TRUE(store_->GetFullData());
  // Each select is logged as peers know the pass's statement, with the configured limit.
  const std::string select = "select * from Logs where full_data=\"no\" LIMIT 3";
  const std::vector<std::string> expected = {select, "row effected: 0", select, "row effected: 3",
                                             select, "row effected: 3", select, "row effected: 1"};
  EXPECT_EQ(LogLines(), expected);
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE full_data='yes'"), 7);
}

TEST_F(StoreEnrichTest, APassCompletesThousandsOfRowsOnEveryThread) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    // Run once on one thread and once on three. A zero budget here still lets the pass finish all
    // 2501 rows.
    store_->SetPassLimits(threads, std::chrono::milliseconds(0));
    std::set<std::thread::id> builders;
    store_->SetDetailBuilder([&](const std::string& path) {
      std::lock_guard<std::mutex> g(built_lock_);
      builders.insert(std::this_thread::get_id());
      // Answering with the path as md5 ties each merged record to its own row's path.
      return R"({"md5":")" + path + "\"}";
    });
    for (int i = 0; i < 2501; ++i) {
      SavePending(Envelope(R"({"file_path":"/f/)" + std::to_string(i) + "\"}"));
    }
    EXPECT_TRUE(store_->GetFullData());
    EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE full_data='no'"), 0);
    // The newest row, /f/2500, shows the last rows were reached too.
    EXPECT_EQ(DataOf(raw_->Int("SELECT max(rowid) FROM Logs")),
              Envelope(R"({"file_path":"\/f\/2500","md5":"\/f\/2500"})"));
    // With several threads, more than one thread id must have called the builder.
    if (threads > 1) EXPECT_GT(builders.size(), 1u) << "the records were built on one thread";
  }
}

// The writer probe decides, per row, whether its file is described now or waits for its writer;
// waiting rows are read again by the next pass, whatever the size of its selects.
TEST_F(StoreEnrichTest, ARowWhoseFileIsOpenForWritingWaitsForItsWriterThenForTheWaitOnly) {
  using oskel::TFileWriters;
  std::mutex probe_lock;
  std::map<std::string, TFileWriters> writers = {{"/busy", TFileWriters::kBusy},
                                                 {"/unknown", TFileWriters::kUnknown}};
  std::vector<std::string> probed;
  store_->SetWriterProbe([&](const std::string& path) {
    std::lock_guard<std::mutex> g(probe_lock);
    probed.push_back(path);
    auto it = writers.find(path);
    // Paths the test has not marked report no writer.
    return it != writers.end() ? it->second : TFileWriters::kNone;
  });
  // Two rows a select spread the five rows over several selects, so waiting rows must be read
  // again by later selects.
  store_->SetEnrichRows(2);
  // "(gone)/f" has no record, so its build fails; it still completes with its fields unchanged.
  for (const char* path : {"/busy", "/unknown", "/free"}) records_[path] = R"({"md5":"m"})";
  const int64_t busy = SavePending(Envelope(R"({"file_path":"/busy"})"));
  const int64_t unknown = SavePending(Envelope(R"({"file_path":"/unknown"})"));
  const int64_t busy_again = SavePending(Envelope(R"({"file_path":"/busy"})"));
  const int64_t free_row = SavePending(Envelope(R"({"file_path":"/free"})"));
  const int64_t nowhere = SavePending(Envelope(R"({"file_path":"(gone)/f"})"));
  // Two /busy rows wait, and none has yet been described after the default 600 s wait.
  const std::string waiting_line =
      "enrichment pass: 2 rows wait for their file, still open for writing, to be closed; 0 rows "
      "described as their file stood after 600 s open for writing";

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ClearLog();
    EXPECT_TRUE(store_->GetFullData());
    EXPECT_EQ(StateOf(busy), "no");
    EXPECT_EQ(StateOf(busy_again), "no");
    // kUnknown counts as no writer, and a row with no file completes without a probe.
    for (int64_t row : {unknown, free_row, nowhere}) EXPECT_EQ(StateOf(row), "yes") << row;
    EXPECT_EQ(CountLines(waiting_line), 1);
  }
  {
    std::lock_guard<std::mutex> g(probe_lock);
    // Two /busy rows probed in each of two passes make 4; "" is never probed, and /busy is never
    // built while busy.
    EXPECT_EQ(std::count(probed.begin(), probed.end(), "/busy"), 4) << "each row, each pass";
    EXPECT_EQ(std::count(probed.begin(), probed.end(), ""), 0) << "no file, nothing to ask";
    EXPECT_EQ(std::count(built_.begin(), built_.end(), "/busy"), 0);
    // With the entry gone the probe reports kNone, as a closed file would.
    writers.erase("/busy");  // the writer closes the file
  }
  ClearLog();
  EXPECT_TRUE(store_->GetFullData());
  EXPECT_EQ(StateOf(busy), "yes");
  EXPECT_EQ(StateOf(busy_again), "yes");
  EXPECT_EQ(DataOf(busy), Envelope(R"({"file_path":"\/busy","md5":"m"})"));
  // When no row waits, the pass writes no summary line.
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find("enrichment pass: "), std::string::npos) << line;
  }

  // A writer that never closes: its rows wait WriterWait() from the pass that first found the
  // file open, then are described as the file stands; a zero wait or no probe waits for nothing.
  store_->SetWriterWait(std::chrono::milliseconds(200));
  // /log stays busy, so its rows can finish only by outlasting the 200 ms wait.
  writers["/log"] = TFileWriters::kBusy;
  records_["/log"] = R"({"md5":"as it stands"})";
  const int64_t log_row = SavePending(Envelope(R"({"file_path":"/log"})"));
  EXPECT_TRUE(store_->GetFullData());
  // The wait began during that pass, so it is over this long after the pass ended.
  const auto first_pass_done = std::chrono::steady_clock::now();
  // The first pass is still inside the wait, so the row stays pending.
  EXPECT_EQ(StateOf(log_row), "no");
  // Saved after the first pass, so its wait starts at the next pass, not the first.
  const int64_t later_row = SavePending(Envelope(R"({"file_path":"/log"})"));
  // 250 ms after the first pass ended is past the 200 ms wait that began during it.
  std::this_thread::sleep_until(first_pass_done + std::chrono::milliseconds(250));
  ClearLog();
  EXPECT_TRUE(store_->GetFullData());
  EXPECT_EQ(DataOf(log_row), Envelope(R"({"file_path":"\/log","md5":"as it stands"})"));
  EXPECT_EQ(StateOf(later_row), "no") << "a later row waits from its own first pass";
  EXPECT_EQ(CountLines("enrichment pass: 1 rows wait for their file, still open for writing, to "
                       "be closed; 1 rows described as their file stood after 200 ms open for "
                       "writing"),
            1);
  // A unary plus turns each capture-less lambda into a function pointer, so both fit one
  // initializer list. A zero wait and a removed probe must both complete a busy row in its first
  // pass.
  for (auto setup : {+[](TDatabase& s) { s.SetWriterWait(std::chrono::milliseconds(0)); },
                     +[](TDatabase& s) {
                       s.SetWriterWait(std::chrono::milliseconds(200));
                       s.SetWriterProbe({});
                     }}) {
    setup(*store_);
    const int64_t row = SavePending(Envelope(R"({"file_path":"/log"})"));
    EXPECT_TRUE(store_->GetFullData());
    EXPECT_EQ(StateOf(row), "yes");
  }
}

TEST_F(StoreEnrichTest, APassEndsAtItsBudgetAndWhenCancelled) {
  store_->SetEnrichRows(10);
  // At 5 ms a record on two threads, a 30 ms budget cannot reach all 100 rows.
  for (int i = 0; i < 100; ++i) SavePending(Envelope(R"({"file_path":"/slow"})"));
  std::atomic<int> built{0};
  store_->SetDetailBuilder([&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++built;
    return std::string(R"({"md5":"m"})");
  });
  store_->SetPassLimits(2, std::chrono::milliseconds(30));
  EXPECT_TRUE(store_->GetFullData());
  const long long done = raw_->Int("SELECT count(*) FROM Logs WHERE full_data='yes'");
  // Every record built is written back, so the pass stops between rows, not after a build.
  EXPECT_EQ(done, built.load()) << "every record built is written back";
  EXPECT_GT(done, 0);
  EXPECT_LT(done, 100);
  EXPECT_EQ(CountLines("enrichment pass: its time budget is spent; the rows left wait for the "
                       "next pass"),
            1);

  store_->SetPassLimits(2, std::chrono::milliseconds(0));
  // With no budget limit, only the cancel can end this pass early; the test waits for four more
  // builds before cancelling.
  std::thread pass([this] { EXPECT_TRUE(store_->GetFullData()); });
  while (built.load() < done + 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  store_->CancelPass();
  pass.join();
  EXPECT_LT(raw_->Int("SELECT count(*) FROM Logs WHERE full_data='yes'"), 100);
  // A cancel ends one pass only, and the next pass finishes all 100 rows.
  EXPECT_TRUE(store_->GetFullData());  // the next pass runs again
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE full_data='yes'"), 100);
}

// A stop cancels the pass while records are being built: a record the stop cut short (its file
// read ended, so the builder gives "") must not complete its row without its details.
TEST_F(StoreEnrichTest, ACancelLeavesTheRowsBeingDescribedPendingAndMayComeBeforeThePass) {
  // One thread makes the builds sequential, so the blocked first call holds back the rest.
  store_->SetPassLimits(1, std::chrono::milliseconds(0));
  for (int i = 0; i < 4; ++i) SavePending(Envelope(R"({"file_path":"/huge"})"));
  std::promise<void> reading, cancelled;
  std::shared_future<void> cancel_seen = cancelled.get_future().share();
  std::atomic<int> calls{0};
  store_->SetDetailBuilder([&](const std::string&) {
    // The first call signals that reading began and blocks until the cancel is issued.
    if (calls++ == 0) {
      reading.set_value();
      cancel_seen.wait();
    }
    return std::string();  // what a read ended by the stop gives
  });
  std::thread pass([this] { EXPECT_TRUE(store_->GetFullData()); });
  reading.get_future().wait();
  store_->CancelPass();
  cancelled.set_value();
  pass.join();
  // Only the call already running happens; no record is started after the cancel.
  EXPECT_EQ(calls.load(), 1) << "no record is begun after the cancel";
  // Unlike an ordinary failed build, an empty record from a cancelled read leaves its row pending.
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE full_data='no'"), 4);

  // A cancel that comes before a pass begins (the stop raced the tick) ends that pass at once.
  store_->SetDetailBuilder([](const std::string&) { return std::string(R"({"md5":"m"})"); });
  // A cancel issued before a pass ends that pass at once and is spent, so the following pass runs
  // in full.
  store_->CancelPass();
  EXPECT_TRUE(store_->GetFullData());
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE full_data='no'"), 4);
  EXPECT_TRUE(store_->GetFullData());  // and only that one
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE full_data='no'"), 0);
}

TEST_F(StoreEnrichTest, BadRowsStayPendingAreLoggedOnceAndDoNotCrowdOutGoodRows) {
  // At two rows a select, the five bad rows ahead of the good ones would fill every select if read
  // first each time; the good rows completing within six passes shows they do not.
  store_->SetEnrichRows(2);
  // Each bad data string paired with the reason logged for it: not an object, fields not an
  // object, or file_path missing or not a string.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json at all", "its data is not an alert envelope"},
      {"[\"an\",\"array\"]", "its data is not an alert envelope"},
      {R"({"alert_time":"t","fields":"a string"})", "its data is not an alert envelope"},
      {Envelope(R"({"file_name":"a.txt","pid":"1"})"), "its fields have no file_path"},
      {Envelope(R"({"file_path":17})"), "its fields have no file_path"},
  };
  std::vector<int64_t> bad_rows;
  for (const auto& [data, reason] : bad) bad_rows.push_back(SavePending(data));
  int64_t good1 = SavePending(Envelope(R"({"file_path":"/good/1"})"));
  int64_t good2 = SavePending(Envelope(R"({"file_path":"/good/2"})"));

  for (int pass = 0; pass < 6; ++pass) EXPECT_TRUE(store_->GetFullData());

  EXPECT_EQ(StateOf(good1), "yes");
  EXPECT_EQ(StateOf(good2), "yes");
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].first);
    EXPECT_EQ(StateOf(bad_rows[i]), "no");
    EXPECT_EQ(DataOf(bad_rows[i]), bad[i].first);
    // Over six passes each bad row is logged exactly once.
    EXPECT_EQ(CountLines("error get full data: row " + std::to_string(bad_rows[i]) +
                         " stays pending: " + bad[i].second),
              1);
  }
  std::sort(built_.begin(), built_.end());
  // The builder is called only for the good rows.
  EXPECT_EQ(built_, (std::vector<std::string>{"/good/1", "/good/2"}));
}

TEST_F(StoreEnrichTest, SaveLogsDoesNotWaitWhileTheBuilderReadsAFile) {
  int64_t row = SavePending(Envelope(R"({"file_path":"/big/file"})"));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> builder_done{false};
  // The builder blocks in the pass until released, standing in for a long file read.
  store_->SetDetailBuilder([&](const std::string&) {
    entered.set_value();
    // Bounded: if SaveLogs were blocked behind the pass, the test fails instead of hanging.
    released.wait_for(std::chrono::seconds(10));
    builder_done = true;
    return std::string(R"({"md5":"m"})");
  });
  std::thread pass([this] { EXPECT_TRUE(store_->GetFullData()); });
  entered.get_future().wait();

  // While the pass is inside the builder, SaveLogs and GetNewLogs must still return; one row is
  // picked while the other is still pending.
  EXPECT_TRUE(Save("Create Process", "{\"while\":\"building\"}", "yes"));
  EXPECT_EQ(store_->GetNewLogs().size(), 1u);
  // If the builder had already finished, the store calls could have been waiting behind it.
  EXPECT_FALSE(builder_done) << "store operations waited for the builder";
  release.set_value();
  pass.join();
  EXPECT_EQ(DataOf(row), Envelope(R"({"file_path":"\/big\/file","md5":"m"})"));
}

TEST_F(StoreEnrichTest, ARowCompletedMeanwhileIsNotOverwritten) {
  int64_t row = SavePending(Envelope(R"({"file_path":"/f"})"));
  store_->SetDetailBuilder([&](const std::string&) {
    // Another pass finished this row while ours was building its record.
    oskel::test::RawDb other(db_path_);
    // A second connection completes the row while the builder runs; the pass must not write its
    // own record over a row that is no longer pending.
    other.Exec("UPDATE Logs SET data='done elsewhere', full_data='yes' WHERE rowid=" +
               std::to_string(row));
    return std::string(R"({"md5":"m"})");
  });
  EXPECT_TRUE(store_->GetFullData());
  EXPECT_EQ(DataOf(row), "done elsewhere");
}

TEST_F(StoreEnrichTest, StoreFailuresEndThePassWithItsErrorLine) {
  SavePending(Envelope(R"({"file_path":"/f"})"));
  // A store made with no detail builder fails the pass and logs why.
  TDatabase no_builder(*conn_, clock_);
  EXPECT_FALSE(no_builder.GetFullData());
  EXPECT_EQ(CountLines("error full database: no detail builder"), 1);

  // Renaming the table makes the pass's select fail. The error is the last log line, and no record
  // is built.
  raw_->Exec("ALTER TABLE Logs RENAME TO Logs_away");
  ClearLog();
  EXPECT_FALSE(store_->GetFullData());
  EXPECT_EQ(LogLines().back(), "error full database: no such table: Logs");
  EXPECT_TRUE(built_.empty());
}

TEST(StoreMergeTest, AddJSONToAnotherKeepsBothObjectsMembersOrYieldsEmpty) {
  // The second object's members follow the first's with duplicates kept and number text such as
  // 1.50 left as written. An empty or non-object input on either side gives "".
  EXPECT_EQ(TDatabase::AddJSONToAnother(R"({"a":"1","n":1.50})", R"({"a":"2","b":[true,null]})"),
            R"({"a":"1","n":1.50,"a":"2","b":[true,null]})");
  EXPECT_EQ(TDatabase::AddJSONToAnother(R"({"a":"1"})", ""), "");
  EXPECT_EQ(TDatabase::AddJSONToAnother("[1]", R"({"a":"1"})"), "");
}

}  // namespace
