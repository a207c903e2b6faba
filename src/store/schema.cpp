#include "store/schema.h"

#include <sqlite3.h>

#include <cctype>

#include "store/sqlite_util.h"
#include "store/statements.h"

namespace oskel::store {

namespace {

constexpr char kCreateLogs[] =
    "CREATE TABLE Logs("
    "id INTEGER PRIMARY KEY,"
    "\"type\" TEXT NOT NULL,"
    "\"name\" TEXT NOT NULL,"
    "\"log_time\" TEXT NOT NULL,"
    "\"data\" TEXT NOT NULL,"
    "\"time_sent\" TEXT NOT NULL DEFAULT '',"
    "\"full_data\" TEXT NOT NULL,"
    "\"level\" INTEGER NOT NULL)";

constexpr char kCreateConfig[] =
    "CREATE TABLE Config(\"Object\" TEXT NOT NULL, \"Action\" TEXT NOT NULL, "
    "\"Filter\" INTEGER NOT NULL)";

// The store's own facts, one row per key. "store_id": 128 random bits in hex, drawn once when the
// store first gets this table (made with the store, or added to an older one when it is opened),
// so the row ids of a store moved aside and made anew never pass for those of the old one.
constexpr char kCreateMeta[] =
    "CREATE TABLE IF NOT EXISTS Meta(\"key\" TEXT PRIMARY KEY, \"value\" TEXT NOT NULL)";

constexpr char kInsertConfig[] = "INSERT INTO Config(Object, Action, Filter) VALUES(?1,?2,?3)";

// The WHERE clauses repeat the literals of statements.h exactly: SQLite uses a partial index only
// when the query's WHERE clause visibly implies the index's.
constexpr char kPendingIndex[] =
    "CREATE INDEX IF NOT EXISTS Logs_pending ON Logs(full_data) WHERE full_data='no'";
constexpr char kUnsentIndex[] =
    "CREATE INDEX IF NOT EXISTS Logs_unsent ON Logs(time_sent, full_data) "
    "WHERE time_sent='' AND full_data='yes'";
// Only for counting sent rows (status): without it the count reads the whole table, seconds on a
// million rows, under the store's lock. Rows enter it when picked, never on SaveLogs.
constexpr char kSentIndex[] =
    "CREATE INDEX IF NOT EXISTS Logs_sent ON Logs(time_sent) WHERE time_sent<>''";

// Set-aside rows, for the status's count and for retention's last resort.
constexpr char kSetAsideIndex[] =
    "CREATE INDEX IF NOT EXISTS Logs_set_aside ON Logs(full_data) WHERE full_data='refused'";

struct RTableShape {
  const char* table;
  std::vector<const char*> columns;
};

const std::vector<RTableShape>& RequiredShapes() {
  static const std::vector<RTableShape> shapes = {
      {"Logs", {"type", "name", "log_time", "data", "time_sent", "full_data", "level"}},
      {"Config", {"Object", "Action", "Filter"}},
  };
  return shapes;
}

bool SameName(const std::string& a, const char* b) {  // SQLite names ignore ASCII case
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

Status Prepared(sqlite3* db, const char* sql, sqlite3_stmt** stmt) {
  if (sqlite3_prepare_v2(db, sql, -1, stmt, nullptr) != SQLITE_OK) {
    return Status::Error(LastError(db));
  }
  return Status::Ok();
}

// Counts the schema objects; this first read is where a file that is not SQLite shows.
Status CountSchemaObjects(sqlite3* db, const std::string& path, long long* count) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) *count = sqlite3_column_int64(stmt, 0);
  }
  std::string error = LastError(db);
  int code = sqlite3_errcode(db) & 0xff;
  sqlite3_finalize(stmt);
  if (rc == SQLITE_ROW) return Status::Ok();
  if (code == SQLITE_NOTADB) return Status::Error(path + " is not an Oskel database: " + error);
  return Status::Error("cannot read " + path + ": " + error);
}

Status CheckShape(sqlite3* db, const std::string& path, const RTableShape& shape) {
  sqlite3_stmt* raw = nullptr;
  Status st = Prepared(db, "SELECT name FROM pragma_table_info(?1)", &raw);
  if (!st.ok()) return Status::Error("cannot read " + path + ": " + st.message());
  std::vector<std::string> present;
  {
    TQuery q(raw);
    q.BindText(1, shape.table);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) present.push_back(q.Text(0));
    if (rc != SQLITE_DONE) st = Status::Error("cannot read " + path + ": " + LastError(db));
  }
  sqlite3_finalize(raw);
  if (!st.ok()) return st;
  if (present.empty()) {
    return Status::Error(path + " is not an Oskel database: no table " + shape.table);
  }
  for (const char* column : shape.columns) {
    bool found = false;
    for (const std::string& name : present) found = found || SameName(name, column);
    if (!found) {
      return Status::Error(path + " is not an Oskel database: table " + shape.table +
                           " has no column " + column);
    }
  }
  return Status::Ok();
}

// Rows an earlier version set aside as time_sent "refused <time>" (which readers of time_sent took
// for sent) get the set-aside form of statements.h. Looked for first, so a store that holds none
// (every store but the first open after an upgrade) is not written to.
Status MoveOldSetAside(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  Status st = Prepared(db, kOldSetAsideExistSql, &raw);
  if (!st.ok()) return st;
  bool any = false;
  {
    TQuery q(raw);
    const int rc = q.Step();
    if (rc == SQLITE_ROW) {
      any = q.Int(0) != 0;
    } else {
      st = Status::Error(LastError(db));
    }
  }
  sqlite3_finalize(raw);
  if (!st.ok() || !any) return st;
  return Exec(db, kOldSetAsideMoveSql);
}

Status CreateTables(sqlite3* db, TConfigDefaults defaults) {
  TTransaction txn(db);
  Status st = txn.Begin();
  if (st.ok()) st = Exec(db, kCreateLogs);
  if (st.ok()) st = Exec(db, kCreateConfig);
  if (!st.ok()) return st;
  sqlite3_stmt* raw = nullptr;
  st = Prepared(db, kInsertConfig, &raw);
  if (!st.ok()) return st;
  for (const TConfigRow& row : DefaultConfig(defaults)) {
    TQuery q(raw);
    q.BindText(1, row.object);
    q.BindText(2, row.action);
    q.BindInt(3, row.filter);
    if (q.Step() != SQLITE_DONE) {
      st = Status::Error(LastError(db));
      break;
    }
  }
  sqlite3_finalize(raw);
  if (st.ok()) st = txn.Commit();
  return st;
}

Status SetJournal(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  Status st = Prepared(db, "PRAGMA journal_mode=WAL", &raw);
  if (!st.ok()) return st;
  std::string mode;
  {
    TQuery q(raw);
    if (q.Step() == SQLITE_ROW) mode = q.Text(0);
  }
  sqlite3_finalize(raw);
  if (!SameName(mode, "wal")) {
    return Status::Error("cannot switch to WAL journal mode (" +
                         (mode.empty() ? LastError(db) : "journal mode stays " + mode) + ")");
  }
  return Exec(db, "PRAGMA synchronous=NORMAL");
}

}  // namespace

std::vector<TConfigRow> DefaultConfig(TConfigDefaults defaults) {
  const bool on_linux = defaults == TConfigDefaults::Linux;
  // Files: the executable set (1) on both platforms; on Linux the kit's file source gives it its
  // Linux meaning (programs, libraries, scripts and start files: filter/cbmonitor.h). Processes:
  // Linux watches every process by default (2).
  const int32_t processes = on_linux ? 2 : 1;
  return {
      {"File", "Write", 1},  {"File", "Read", 0},         {"File", "Create", 1},
      {"File", "Delete", 1}, {"Process", "Create", processes}, {"Process", "Terminate", processes},
      {"Registry", "Add", 1},   {"Registry", "Remove", 1},   {"Registry", "Edit", 1},
  };
}

Status PrepareDatabase(sqlite3* db, const std::string& path, TConfigDefaults defaults) {
  long long objects = 0;
  Status st = CountSchemaObjects(db, path, &objects);
  if (!st.ok()) return st;
  const bool fresh = objects == 0;
  if (!fresh) {
    for (const RTableShape& shape : RequiredShapes()) {
      st = CheckShape(db, path, shape);
      if (!st.ok()) return st;
    }
  }
  // Set before the first table exists (it cannot change afterwards): retention gives freed pages
  // back to the file system with incremental vacuum.
  if (fresh) {
    st = Exec(db, "PRAGMA auto_vacuum=INCREMENTAL");
    if (!st.ok()) return Status::Error(path + ": " + st.message());
  }
  st = SetJournal(db);
  if (!st.ok()) return Status::Error(path + ": " + st.message());
  if (fresh) {
    st = CreateTables(db, defaults);
    if (!st.ok()) return Status::Error("cannot create the tables of " + path + ": " + st.message());
  }
  st = Exec(db, kPendingIndex);
  if (st.ok()) st = Exec(db, kUnsentIndex);
  if (st.ok()) st = Exec(db, kSentIndex);
  if (st.ok()) st = Exec(db, kSetAsideIndex);
  if (!st.ok()) return Status::Error("cannot index " + path + ": " + st.message());
  // Both are no-ops where the table and its row exist, also for two processes opening at once.
  st = Exec(db, kCreateMeta);
  if (st.ok()) st = Exec(db, kEnsureStoreIdSql);
  if (!st.ok()) return Status::Error("cannot give " + path + " its store id: " + st.message());
  if (!fresh) {
    st = MoveOldSetAside(db);
    if (!st.ok())
      return Status::Error("cannot update the set-aside rows of " + path + ": " + st.message());
  }
  return Status::Ok();
}

}  // namespace oskel::store
