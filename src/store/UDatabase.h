// The event store: the Logs and Config tables of the sensor's SQLite database.
//
// A row of Logs is pending (full_data "no", time_sent ""), complete (full_data "yes", time_sent "")
// or sent (time_sent holds the local time of the pick). Every value is bound as a parameter. All
// operations share one connection (TStoreConnection); each whole operation holds its lock, so
// operations never interleave and none waits longer than one other operation. No operation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/clock.h"
#include "tools/status.h"

struct sqlite3;

// One event as handed to the upload.
struct RLog {
  std::string type_log;
  std::string name;
  std::string log_time;
  std::string data;
  std::string time_sent;  // as read before the pick: always ""
  int32_t level = 0;
  int64_t rowid = 0;  // the row, so a failed post can hand it back (TDatabase::ReleaseSent)
};
using TListLog = std::vector<RLog>;

// Which defaults a new database gets in Config.
enum class TConfigDefaults { Linux, Windows };

// The one connection and its lock. Opening a path that does not exist creates the database
// owner-only with both tables, their indexes and the default Config rows; an existing database is
// used as it is (only the indexes are added when missing).
class TStoreConnection {
 public:
  static std::unique_ptr<TStoreConnection> Open(const std::string& path, TConfigDefaults defaults,
                                                oskel::Status* status);
  ~TStoreConnection();
  TStoreConnection(const TStoreConnection&) = delete;
  TStoreConnection& operator=(const TStoreConnection&) = delete;

  sqlite3* handle() { return db_; }
  std::mutex& lock() { return lock_; }
  const std::string& path() const { return path_; }

 private:
  TStoreConnection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
  std::mutex lock_;
};

struct TStoreCounts {
  int64_t pending = 0, complete = 0, sent = 0;
};
struct TConfigRow {
  std::string object, action;
  int32_t filter = 0;
};

// Builds the detail record of a file (TCBFile::GetFullData): a JSON object text, or "" on failure.
using TDetailBuilder = std::function<std::string(const std::string& path)>;

class TDatabase {
 public:
  TDatabase(TStoreConnection& conn, std::shared_ptr<oskel::TClock> clock);

  // Inserts one row. false (and the error's message logged) when it was not written.
  bool SaveLogs(const std::string& type_log, const std::string& name, const std::string& log_time,
                const std::string& data, const std::string& time_send,
                const std::string& full_data, int32_t level);
  // The Filter of the first matching Config row; 0 when none matches or the query fails.
  int32_t GetConfig(const std::string& object_filter, const std::string& action);
  // Picks up to 500 complete, unsent rows and stamps their time_sent with the current local time.
  TListLog GetNewLogs();
  // Hands picked rows back after a failed post: clears time_sent of exactly these rows.
  bool ReleaseSent(const TListLog& logs);

  // One enrichment pass over up to EnrichRows() pending rows (see UDatabase_enrich.cpp).
  bool GetFullData();
  // The members of JSONStr1 followed by those of JSONStr2; "" when either is not an object.
  static std::string AddJSONToAnother(const std::string& JSONStr1, const std::string& JSONStr2);

  void SetDetailBuilder(TDetailBuilder builder) { detail_builder_ = std::move(builder); }
  void SetEnrichRows(int rows) { enrich_rows_ = rows; }
  int EnrichRows() const { return enrich_rows_; }

  // For `oskel status`.
  oskel::Status Counts(TStoreCounts* out);
  oskel::Status ConfigRows(std::vector<TConfigRow>* out);

  TStoreConnection& connection() { return conn_; }

 private:
  TStoreConnection& conn_;
  std::shared_ptr<oskel::TClock> clock_;
  TDetailBuilder detail_builder_;
  int enrich_rows_ = 500;
};

// The store object of the service; set by the start handler.
extern TDatabase* mDatabase;
