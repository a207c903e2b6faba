// The store's path must keep naming the database it writes: a -wal deleted, the database renamed
// over, deleted or overwritten while open is noticed on the next check, said in one line, and the
// store put back at the path with every row written before and after the event (or the loss
// counted in that line).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "filter/kit.h"
#include "service/UMain.h"
#include "unit/store_fixture.h"

namespace {

constexpr int kRows = 450;  // per phase

void Save(TDatabase& store, const std::string& phase) {
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(store.SaveLogs("Event", phase + "-" + std::to_string(i), "2026-01-01 00:00:00",
                               "{\"n\":" + std::to_string(i) + "}", "", "yes", 1));
  }
}

// Writes junk over two pages in the middle of the store's file, its header (the first 16 bytes)
// untouched: after a checkpoint, so the damage is not hidden behind a newer copy in the -wal.
void DamageInPlace(const std::string& db) {
  {
    oskel::test::RawDb raw(db);
    raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const off_t size = static_cast<off_t>(std::filesystem::file_size(db));
  const off_t page = (size / 2) / 4096 * 4096;
  const int fd = ::open(db.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(8192, '\x5a');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), page), static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

// Whether a damaged store was moved aside in `folder`.
bool MovedAside(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("data.db.corrupt-", 0) == 0) return true;
  }
  return false;
}

void Overwrite(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  const std::string junk(16384, 'j');
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

TEST(StoreFileWatch, APathThatNoLongerNamesTheOpenDatabaseGetsAStoreBackWithEveryRow) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> event;
    const char* reason;  // part of the one line logged
    bool moved_aside;
  } cases[] = {
      {"wal and shm deleted",
       [](const std::string& db) {
         ASSERT_EQ(::unlink((db + "-wal").c_str()), 0);
         ASSERT_EQ(::unlink((db + "-shm").c_str()), 0);
       },
       "write-ahead log", false},
      {"renamed over",
       [](const std::string& db) {
         oskel::test::WriteFile(db + ".other", "an administrator's text file\n");
         ASSERT_EQ(::rename((db + ".other").c_str(), db.c_str()), 0);
       },
       "no longer names", true},
      {"deleted",
       [](const std::string& db) {
         for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db + suffix).c_str());
       },
       "no longer names", false},
      {"overwritten", [](const std::string& db) { Overwrite(db); }, "no longer a SQLite", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oskel::test::TempDir dir;
    const std::string db = dir.File("data.db");
    const std::string log = dir.File("log.txt");
    oskel::ConfigureLog({log, 0, 3});
    oskel::Status st;
    std::unique_ptr<TStoreConnection> conn =
        TStoreConnection::Open(db, TConfigDefaults::Linux, &st);
    ASSERT_TRUE(conn) << st.message();
    auto store = std::make_unique<TDatabase>(*conn, nullptr);
    EXPECT_TRUE(store->CheckStore());
    Save(*store, "before");
    store->Flush();
    c.event(db);
    Save(*store, "after");  // committed into the file as it is now
    store->Flush();
    Save(*store, "queued");  // partly still in the writer's queue during the check
    EXPECT_FALSE(store->CheckStore());
    Save(*store, "later");
    store->Flush();
    EXPECT_TRUE(store->CheckStore()) << "the new store is the one at the path";
    const oskel::store::RWriterStats stats = store->WriterStats();
    EXPECT_EQ(stats.lost, 0u);
    store.reset();
    conn.reset();

    std::vector<std::string> lines = oskel::test::SplitLines(oskel::test::ReadFile(log));
    ASSERT_EQ(lines.size(), 1u) << oskel::test::ReadFile(log);
    EXPECT_EQ(lines[0].rfind("store: " + db + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("lost"), std::string::npos) << lines[0];
    EXPECT_EQ(MovedAside(dir.path()), c.moved_aside) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(db + ".carry"));

    oskel::test::RawDb raw(db);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM Logs"), 4 * kRows);
    EXPECT_EQ(raw.Int("SELECT count(DISTINCT name) FROM Logs"), 4 * kRows);
    for (const char* phase : {"before", "after", "queued", "later"}) {
      EXPECT_EQ(raw.Int(std::string("SELECT count(*) FROM Logs WHERE name LIKE '") + phase + "-%'"),
                kRows)
          << phase;
    }
    EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
    oskel::ConfigureLog({});
  }
}

// A store written over in place, its header left sound (the path and the file's identity
// unchanged), is noticed by the content check on the next look: one line, the damaged file moved
// aside, every row that can still be read carried into a new store. Before, nothing noticed until
// a query failed with "database disk image is malformed".
TEST(StoreFileWatch, AStoreWrittenOverInPlaceIsNoticedAndItsReadableRowsKept) {
  oskel::test::TempDir dir;
  const std::string db = dir.File("data.db");
  const std::string log = dir.File("log.txt");
  oskel::ConfigureLog({log, 0, 3});
  oskel::Status st;
  std::unique_ptr<TStoreConnection> conn = TStoreConnection::Open(db, TConfigDefaults::Linux, &st);
  ASSERT_TRUE(conn) << st.message();
  auto store = std::make_unique<TDatabase>(*conn, nullptr);
  constexpr int kBefore = 8;  // phases of kRows rows
  for (int p = 0; p < kBefore; ++p) Save(*store, "before" + std::to_string(p));
  store->Flush();
  EXPECT_TRUE(store->CheckStore()) << oskel::test::ReadFile(log);
  DamageInPlace(db);
  EXPECT_FALSE(store->CheckStore());
  Save(*store, "later");
  store->Flush();
  EXPECT_TRUE(store->CheckStore()) << "the new store is sound";
  store.reset();
  conn.reset();

  std::vector<std::string> lines = oskel::test::SplitLines(oskel::test::ReadFile(log));
  ASSERT_EQ(lines.size(), 1u) << oskel::test::ReadFile(log);
  EXPECT_EQ(lines[0].rfind("store: " + db + ": the file is no longer a SQLite database", 0), 0u)
      << lines[0];
  EXPECT_TRUE(MovedAside(dir.path())) << lines[0];
  oskel::test::RawDb raw(db);
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.Int("SELECT count(*) FROM Logs WHERE name LIKE 'later-%'"), kRows);
  // Two pages hold at most a few hundred rows: every other row is kept.
  EXPECT_GE(raw.Int("SELECT count(*) FROM Logs WHERE name LIKE 'before%'"),
            kBefore * kRows - 300)
      << lines[0];
  oskel::ConfigureLog({});
}

// A store whose folder is gone keeps its rows in memory, says so once, and puts them on disk as
// soon as the folder can be made again.
TEST(StoreFileWatch, RowsWaitInMemoryWhileNoStoreCanBeMade) {
  oskel::test::TempDir dir;
  const std::string folder = dir.File("state");
  const std::string db = folder + "/data.db";
  const std::string log = dir.File("log.txt");
  std::filesystem::create_directory(folder);
  oskel::ConfigureLog({log, 0, 3});
  oskel::Status st;
  std::unique_ptr<TStoreConnection> conn = TStoreConnection::Open(db, TConfigDefaults::Linux, &st);
  ASSERT_TRUE(conn) << st.message();
  auto store = std::make_unique<TDatabase>(*conn, nullptr);
  Save(*store, "before");
  store->Flush();
  std::filesystem::remove_all(folder);
  oskel::test::WriteFile(folder, "a file where the folder was\n");  // no folder can be made
  EXPECT_FALSE(store->CheckStore());
  Save(*store, "meanwhile");
  store->Flush();
  EXPECT_FALSE(store->CheckStore());  // still nowhere to go: no new line
  std::filesystem::remove(folder);
  EXPECT_FALSE(store->CheckStore());
  EXPECT_TRUE(store->CheckStore());
  store.reset();
  conn.reset();
  const std::vector<std::string> lines = oskel::test::SplitLines(oskel::test::ReadFile(log));
  ASSERT_EQ(lines.size(), 2u) << oskel::test::ReadFile(log);
  EXPECT_NE(lines[0].find("kept in memory"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(std::to_string(2 * kRows) + " unsent events carried over"),
            std::string::npos)
      << lines[1];
  oskel::test::RawDb raw(db);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM Logs"), 2 * kRows);
  oskel::ConfigureLog({});
}

// The service's looks at its store: a service on a manual clock with a scripted kit, logging to
// a file of its own.
class StoreServiceWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKitBackend(TKitBackend::Scripted);
    settings_ = DefaultSettings();
    settings_.db = dir_.File("data.db");
    settings_.log = dir_.File("log.txt");
    oskel::ConfigureLog({settings_.log, 0, 3});
  }
  void TearDown() override {
    oskel::ConfigureLog({});
    SetKitBackend(TKitBackend::Platform);
  }
  // A started service (no inventory) on `clock`.
  std::unique_ptr<TOskel_Travune> Start(std::shared_ptr<oskel::TManualClock> clock) {
    auto svc = std::make_unique<TOskel_Travune>(settings_, std::move(clock));
    if (!svc->Open(TConfigDefaults::Linux).ok()) return nullptr;
    svc->ServiceStart(/*with_inventory=*/false);
    return svc;
  }

  oskel::test::TempDir dir_;
  TServiceSettings settings_;
};

// The service looks on its even ticks, before the pass and the upload use the store.
TEST_F(StoreServiceWatch, TheServiceNoticesOnItsNextEvenTick) {
  {
    std::unique_ptr<TOskel_Travune> svc = Start(std::make_shared<oskel::TManualClock>());
    ASSERT_TRUE(svc);
    Save(svc->Store(), "before");
    svc->Store().Flush();
    ASSERT_EQ(::unlink(settings_.db.c_str()), 0);
    svc->Timer1Timer();  // odd: no look
    EXPECT_FALSE(std::filesystem::exists(settings_.db));
    svc->Timer1Timer();
    svc->Worker().Wait();
    EXPECT_TRUE(std::filesystem::exists(settings_.db));
  }
  const std::string log = oskel::test::ReadFile(settings_.log);
  EXPECT_NE(log.find("store: " + settings_.db + ": the path no longer names the open database"),
            std::string::npos)
      << log;
  oskel::test::RawDb raw(settings_.db);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM Logs WHERE name LIKE 'before-%'"), kRows);
}

// The content check reads the whole file, so the service runs it at its first look and then once
// every kContentCheckEvery, not on every tick with a pass: damage in place made between two
// looks a minute apart waits for the check that is due, and is noticed then.
TEST_F(StoreServiceWatch, TheServiceReadsTheContentAtItsFirstLookThenEveryTenMinutes) {
  auto clock = std::make_shared<oskel::TManualClock>();
  bool aside_before_due = true, aside_when_due = false;
  {
    std::unique_ptr<TOskel_Travune> svc = Start(clock);
    ASSERT_TRUE(svc);
    for (int p = 0; p < 8; ++p) Save(svc->Store(), "before" + std::to_string(p));
    svc->Store().Flush();
    const auto look = [&] {  // an odd tick, then an even one: the look, then the pass
      svc->Timer1Timer();
      svc->Timer1Timer();
      svc->Worker().Wait();
    };
    look();  // the first: the content is read, and sound
    DamageInPlace(settings_.db);
    clock->Advance(std::chrono::minutes(1));
    look();
    aside_before_due = MovedAside(dir_.path());
    clock->Advance(kContentCheckEvery);
    look();
    aside_when_due = MovedAside(dir_.path());
  }
  EXPECT_FALSE(aside_before_due) << "read again before it was due";
  EXPECT_TRUE(aside_when_due) << oskel::test::ReadFile(settings_.log);
}

}  // namespace
