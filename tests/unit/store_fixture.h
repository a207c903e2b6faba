// Fixture of the store tests: a store on a fresh database in a temp folder, a manual clock, the
// diagnostic log captured, and raw SQL to arrange and inspect rows behind the store's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/clock.h"
#include "store/UDatabase.h"
#include "support/test_support.h"
#include "tools/log.h"

namespace oskel::test {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// A second connection to a database file, for arranging and checking rows directly. `before`
// runs before each statement: the store's Flush, so what was saved is there to be seen.
class RawDb {
 public:
  explicit RawDb(const std::string& path, std::function<void()> before = {})
      : before_(std::move(before)) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void Exec(const std::string& sql) {
    if (before_) before_();
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }
  // One column of every result row, as bytes.
  std::vector<std::string> Column(const std::string& sql, int column = 0) {
    if (before_) before_();
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      out.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, column))
                            : std::string());
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string Text(const std::string& sql) {
    std::vector<std::string> col = Column(sql);
    return col.empty() ? std::string("<no row>") : col.front();
  }
  long long Int(const std::string& sql) { return std::stoll(Text(sql)); }

 private:
  sqlite3* db_ = nullptr;
  std::function<void()> before_;
};

class StoreTest : public ::testing::Test {
 protected:
  // 2024-03-05 is far from any daylight-saving change; the stamp is compared through
  // FormatTimestamp, so the machine's zone does not matter.
  StoreTest()
      : clock_(std::make_shared<TManualClock>(std::chrono::system_clock::from_time_t(1709640000))) {
  }

  void SetUp() override {
    ConfigureLog({log_path_, 0, 3});
    OpenStore();
  }
  // Opens the store at db_path_ (and the raw connection beside it); the one before is closed
  // first, as a restart of the sensor does.
  void OpenStore() {
    raw_.reset();
    store_.reset();
    conn_.reset();
    Status st;
    conn_ = TStoreConnection::Open(db_path_, TConfigDefaults::Linux, &st);
    ASSERT_NE(conn_, nullptr) << st.message();
    store_ = std::make_unique<TDatabase>(*conn_, clock_);
    raw_ = std::make_unique<RawDb>(db_path_, [this] {
      if (store_) store_->Flush();
    });
  }
  void TearDown() override {
    raw_.reset();
    store_.reset();
    conn_.reset();
    ConfigureLog({});
  }

  bool Save(const std::string& name, const std::string& data, const std::string& full_data) {
    return store_->SaveLogs("Event", name, "2024-03-05 12:00:00", data, "", full_data, 1);
  }
  std::vector<std::string> LogLines() { return SplitLines(ReadFile(log_path_)); }
  long long CountLines(const std::string& line) {
    std::vector<std::string> lines = LogLines();
    return std::count(lines.begin(), lines.end(), line);
  }
  void ClearLog() { WriteFile(log_path_, ""); }

  TempDir dir_;
  const std::string db_path_ = dir_.File("data.db");
  const std::string log_path_ = dir_.File("log.txt");
  std::shared_ptr<TManualClock> clock_;
  std::unique_ptr<TStoreConnection> conn_;
  std::unique_ptr<TDatabase> store_;
  std::unique_ptr<RawDb> raw_;
};

}  // namespace oskel::test
