#include <sqlite3.h>

#include "store/UDatabase.h"
#include "store/schema.h"
#include "store/sqlite_util.h"
#include "tools/file_reads.h"
#include "tools/fs.h"

namespace {

// Long enough to ride out another process's write (`oskel status`, an administrator's sqlite3
// shell), short enough that a held database shows as an error within one tick.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

std::unique_ptr<TStoreConnection> TStoreConnection::Open(const std::string& path,
                                                         TConfigDefaults defaults,
                                                         oskel::Status* status) {
  sqlite3* db = nullptr;
  oskel::Status st = OpenHandle(path, defaults, &db);
  if (status != nullptr) *status = st;
  if (!st.ok()) return nullptr;
  std::unique_ptr<TStoreConnection> conn(new TStoreConnection(db, path, defaults));
  conn->RememberFiles();
  return conn;
}

oskel::Status TStoreConnection::OpenHandle(const std::string& path, TConfigDefaults defaults,
                                           sqlite3** db) {
  *db = nullptr;
  if (path.empty()) return oskel::Status::Error("no database path given");
  oskel::Status st;
  // A -wal left by a database that is gone would be read as this new database's log.
  if (!oskel::FileExists(path)) {
    for (const char* suffix : {"-wal", "-shm"}) {
      if (st.ok()) st = oskel::RemoveFile(path + suffix);
    }
  }
  // SQLite would create a missing file readable by everyone; created here first, it stays
  // owner-only. On POSIX the journal files take the database's mode; the Windows VFS gives them the
  // folder's access list, so the write-ahead log and its index are made here too (SQLite takes
  // an empty one as no log) and keep ours while the connection lives.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (st.ok()) st = oskel::EnsureOwnerOnlyFile(path + suffix);
    if (st.ok()) st = oskel::CheckOwnFile(path + suffix);
  }
  if (!st.ok()) return st;

  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK)
    st = oskel::Status::Error("cannot open " + path + ": " + oskel::store::LastError(raw));
  if (st.ok() && sqlite3_db_readonly(raw, "main") == 1) {
    st = oskel::Status::Error(path + " cannot be written (no write permission)");
  }
  if (st.ok()) {
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    st = oskel::store::PrepareDatabase(raw, path, defaults);
  }
  if (!st.ok()) {
    sqlite3_close(raw);
    return st;
  }
  *db = raw;
  return oskel::Status::Ok();
}

void TStoreConnection::CloseHandle() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  sqlite3_close(db_);
  db_ = nullptr;
}

TStoreConnection::~TStoreConnection() {
  CloseHandle();
  oskel::GuardFiles(this, {});
}

sqlite3_stmt* TStoreConnection::Statement(const char* sql, oskel::Status* status) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    if (status != nullptr) *status = oskel::Status::Error(oskel::store::LastError(db_));
    sqlite3_finalize(stmt);
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}
