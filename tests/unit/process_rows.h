// Helpers of the process monitor's tests: a store on a fresh database in a temp folder, with the
// Process rows of Config set as a test needs them, and the stored rows read back behind the
// store's back.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/clock.h"
#include "store/UDatabase.h"
#include "support/test_support.h"

namespace oskel::test {

struct RStoredRow {
  std::string type, name, log_time, data, time_sent, full_data;
  int level = 0;
};

class TProcessStore {
 public:
  TProcessStore() {
    oskel::Status status;
    conn_ = TStoreConnection::Open(dir_.File("data.db"), TConfigDefaults::Linux, &status);
    if (!conn_) {
      ADD_FAILURE() << status.message();
      return;
    }
    db_ = std::make_unique<TDatabase>(*conn_, oskel::SystemClock());
  }
  TDatabase& db() { return *db_; }
  const std::string& path() const { return conn_->path(); }

  // Replaces the Process rows of Config; std::nullopt leaves that row out.
  void SetProcessConfig(std::optional<int> create, std::optional<int> terminate) {
    Exec("DELETE FROM Config WHERE Object='Process'");
    for (const auto& [action, value] : {std::pair{"Create", create}, {"Terminate", terminate}}) {
      if (!value) continue;
      Exec(std::string("INSERT INTO Config(Object, Action, Filter) VALUES('Process','") + action +
           "'," + std::to_string(*value) + ")");
    }
  }

  std::vector<RStoredRow> Rows() {
    db_->Flush();  // what the monitors saved is committed
    std::vector<RStoredRow> rows;
    std::lock_guard<std::mutex> g(conn_->lock());
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT type, name, log_time, data, time_sent, full_data, level FROM Logs ORDER BY rowid";
    if (sqlite3_prepare_v2(conn_->handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(conn_->handle());
      return rows;
    }
    auto text = [&](int col) {
      const unsigned char* t = sqlite3_column_text(stmt, col);
      return std::string(t ? reinterpret_cast<const char*>(t) : "",
                         static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.push_back(RStoredRow{text(0), text(1), text(2), text(3), text(4), text(5),
                                sqlite3_column_int(stmt, 6)});
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  void Exec(const std::string& sql) {
    std::lock_guard<std::mutex> g(conn_->lock());
    char* err = nullptr;
    if (sqlite3_exec(conn_->handle(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }

  TempDir dir_;
  std::unique_ptr<TStoreConnection> conn_;
  std::unique_ptr<TDatabase> db_;
};

// The members of the envelope's "fields" object in their order, every value a string; an empty
// list (and a test failure) when the data is not such an envelope.
inline std::vector<std::pair<std::string, std::string>> FieldsOf(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> out;
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(data.c_str(), data.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("fields") ||
      !doc["fields"].IsObject()) {
    ADD_FAILURE() << "not an envelope: " << data;
    return out;
  }
  for (const auto& m : doc["fields"].GetObject()) {
    if (!m.value.IsString()) {
      ADD_FAILURE() << m.name.GetString() << " is not a string";
      continue;
    }
    out.emplace_back(m.name.GetString(),
                     std::string(m.value.GetString(), m.value.GetStringLength()));
  }
  return out;
}

inline std::string Field(const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::string& key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "no field " << key;
  return "";
}

}  // namespace oskel::test
