// The store's file watch: the path must keep naming the database the connection has open.
//
// A database deleted, renamed over or overwritten while open does not stop SQLite: it goes on
// writing into the file it holds, which nobody can see any more (or finds it malformed much
// later). The service asks Inspect on its tick; Reopen puts a store back at the path.
//
// Trap: SQLite matches a -wal to its database by name only, so a new database must never be opened
// next to the old one's -wal, and the old connection must never delete a -wal that is no longer its
// own. The old connection is therefore closed first (told to keep its -wal), its -wal and -shm
// removed only while they are still the files it had, and what must survive is carried over in a
// scratch file, not held open next to the new database.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "store/UDatabase.h"
#include "store/schema.h"
#include "store/sqlite_util.h"
#include "tools/file_reads.h"
#include "tools/fs.h"
#include "tools/localtime.h"

namespace {

constexpr char kHeader[] = "SQLite format 3";  // with its NUL, the file's first 16 bytes
constexpr char kCarryColumns[] = "type, name, log_time, data, time_sent, full_data, level";

bool IsDamage(int rc) {
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// Removes `path` only while it is still the file `id` (never another process's new file).
void RemoveIfSame(const std::string& path, const oskel::RFileId& id) {
  oskel::RFileId now;
  if (oskel::FileIdOf(path, &now) && now == id) (void)oskel::RemoveFile(path);
}

// "yyyymmdd-hhmmss", local time, for the name of a file moved aside.
std::string Stamp() {
  const oskel::LocalTm l = oskel::ToLocal(std::chrono::system_clock::now());
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", l.year, l.month, l.day, l.hour,
                l.minute, l.second);
  return text;
}

// Moves the file at `path` (with its -wal and -shm, which belong to it) out of the way; the name
// it now has, "" when it could not be moved.
std::string MoveAside(const std::string& path) {
  const std::string aside = path + ".corrupt-" + Stamp();
  if (!oskel::RenameFile(path, aside).ok()) return "";
  for (const char* suffix : {"-wal", "-shm"}) {
    // Empty ones are only those a failed open made for it.
    if (oskel::FileSize(path + suffix) == 0) {
      (void)oskel::RemoveFile(path + suffix);
    } else {
      (void)oskel::RenameFile(path + suffix, aside + suffix);
    }
  }
  return aside;
}

oskel::Status Run(sqlite3* db, const std::string& sql, const std::string& bound = "",
                  long long* changes = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return oskel::Status::Error(oskel::store::LastError(db));
  }
  int rc = SQLITE_ERROR;
  {
    oskel::store::TQuery q(stmt);
    if (bound.empty() || q.BindText(1, bound)) rc = q.Step();
  }
  oskel::Status st = rc == SQLITE_DONE || rc == SQLITE_ROW
                         ? oskel::Status::Ok()
                         : oskel::Status::Error(oskel::store::LastError(db));
  if (changes != nullptr) *changes = st.ok() ? sqlite3_changes(db) : 0;
  sqlite3_finalize(stmt);
  return st;
}

// How long one content check may read: a store too large to check within it is not checked (its
// header and the errors of every operation still are).
constexpr auto kQuickCheckBudget = std::chrono::milliseconds(300);

// Whether SQLite's quick check of the file at `path` finds it damaged, read through a connection
// of its own (the service's would answer from its page cache, not from the file; SQLite shares
// the file's locks between its connections, so closing this one drops none of the other's).
// false when the check cannot run or runs out of its budget: that tells nothing.
bool QuickCheckFinds(const std::string& path) {
  sqlite3* check = nullptr;
  if (sqlite3_open_v2(path.c_str(), &check, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(check);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kQuickCheckBudget;
  sqlite3_progress_handler(
      check, 10000,
      [](void* end) {
        return std::chrono::steady_clock::now() >
                       *static_cast<std::chrono::steady_clock::time_point*>(end)
                   ? 1
                   : 0;
      },
      const_cast<std::chrono::steady_clock::time_point*>(&deadline));
  bool damaged = false;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(check, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* answer = sqlite3_column_text(stmt, 0);
      damaged = answer == nullptr || std::strcmp(reinterpret_cast<const char*>(answer), "ok") != 0;
    }
  }
  damaged = damaged || IsDamage(rc) || IsDamage(sqlite3_extended_errcode(check));
  sqlite3_finalize(stmt);
  sqlite3_close(check);
  return damaged;
}

// Copies the readable rows selected by `from_where` ("FROM main.Logs WHERE (...)") into the
// existing carry.Logs, a range of rowids at a time, a failing range row by row; the error when
// not even the rowids' range could be read.
oskel::Status CarryReadable(sqlite3* db, const std::string& from_where) {
  long long last = 0;
  sqlite3_stmt* top = nullptr;
  // The table's counter survives a damaged tree better than max(rowid) does.
  for (const char* sql : {"SELECT seq FROM main.sqlite_sequence WHERE name='Logs'",
                          "SELECT max(rowid) FROM main.Logs"}) {
    if (sqlite3_prepare_v2(db, sql, -1, &top, nullptr) == SQLITE_OK &&
        sqlite3_step(top) == SQLITE_ROW) {
      last = std::max(last, static_cast<long long>(sqlite3_column_int64(top, 0)));
    }
    sqlite3_finalize(top);
    top = nullptr;
  }
  if (last <= 0) return oskel::Status::Error(oskel::store::LastError(db));
  constexpr long long kRange = 256;
  const std::string insert = std::string("INSERT INTO carry.Logs SELECT ") + kCarryColumns +
                             from_where + " AND rowid BETWEEN ?1 AND ?2 ORDER BY rowid";
  sqlite3_stmt* copy = nullptr;
  if (sqlite3_prepare_v2(db, insert.c_str(), -1, &copy, nullptr) != SQLITE_OK) {
    return oskel::Status::Error(oskel::store::LastError(db));
  }
  auto range = [&](long long a, long long b) {
    sqlite3_reset(copy);
    sqlite3_bind_int64(copy, 1, a);
    sqlite3_bind_int64(copy, 2, b);
    return sqlite3_step(copy) == SQLITE_DONE;
  };
  // Each range commits on its own: an error reading a damaged page may undo the whole
  // transaction it happens in. The scratch file needs no sync.
  (void)Run(db, "PRAGMA carry.synchronous=OFF");
  for (long long first = 1; first <= last; first += kRange) {
    const long long end = std::min(last, first + kRange - 1);
    if (range(first, end)) continue;

    // Rows the failed statement inserted before its error are undone by SQLite (statement
    // rollback); each row then gets a try of its own.
    for (long long row = first; row <= end; ++row) (void)range(row, row);
  }
  sqlite3_finalize(copy);
  return oskel::Status::Ok();
}

const char* Why(TStoreFileState why) {
  switch (why) {
    case TStoreFileState::kLogGone:
      return "its write-ahead log (-wal/-shm) was deleted or replaced";
    case TStoreFileState::kReplaced:
      return "the path no longer names the open database (renamed over or deleted)";
    case TStoreFileState::kDamaged:
      return "the file is no longer a SQLite database (overwritten or damaged)";
    case TStoreFileState::kOurs:
      break;
  }
  return "";
}

}  // namespace

void TStoreConnection::RememberFiles() {
  have_files_ = oskel::FileIdOf(path_, &db_file_);
  // Whichever is missing now (a VFS without -shm) reads as gone at the next Inspect.
  if (!oskel::FileIdOf(path_ + "-wal", &wal_file_)) wal_file_ = {};
  if (!oskel::FileIdOf(path_ + "-shm", &shm_file_)) shm_file_ = {};
  // Never opened by the sensor's own readers (file descriptions, write tracking) while open here.
  std::vector<oskel::RFileId> guarded;
  for (const oskel::RFileId& f : {db_file_, wal_file_, shm_file_}) {
    if (f != oskel::RFileId{}) guarded.push_back(f);
  }
  oskel::GuardFiles(this, std::move(guarded));
}

void TStoreConnection::NoteResult(int rc) {
  if (IsDamage(rc)) damaged_ = true;
}

TStoreFileState TStoreConnection::Inspect() {
  oskel::RFileId now;
  if (!have_files_ || !oskel::FileIdOf(path_, &now) || now != db_file_) {
    return TStoreFileState::kReplaced;
  }
  if (damaged_) return TStoreFileState::kDamaged;
  // The same file (the path still names it) must still start as SQLite's do: read through the
  // connection's own descriptor, since opening and closing another would drop the connection's
  // locks (POSIX locks belong to the process). A read that fails tells nothing.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
      file != nullptr && file->pMethods != nullptr) {
    char header[sizeof kHeader] = {};
    const int rc = file->pMethods->xRead(file, header, sizeof header, 0);
    if (rc == SQLITE_IOERR_SHORT_READ ||
        (rc == SQLITE_OK && std::memcmp(header, kHeader, sizeof header) != 0)) {
      return TStoreFileState::kDamaged;
    }
  }
  oskel::RFileId wal, shm;
  if (!oskel::FileIdOf(path_ + "-wal", &wal) || wal != wal_file_ ||
      !oskel::FileIdOf(path_ + "-shm", &shm) || shm != shm_file_) {
    return TStoreFileState::kLogGone;
  }
  return TStoreFileState::kOurs;
}

bool TStoreConnection::ContentDamaged() const { return QuickCheckFinds(path_); }

std::string TStoreConnection::CarryOut(const std::string& to, long long* rows) {
  *rows = 0;
  for (const char* suffix : {"", "-journal"}) (void)oskel::RemoveFile(to + suffix);
  oskel::Status st = oskel::EnsureParentDirectory(to);
  if (st.ok()) st = oskel::EnsureOwnerOnlyFile(to);
  if (st.ok()) st = Run(db_, "ATTACH ?1 AS carry", to);
  if (!st.ok()) return st.message();
  // NOT INDEXED: read from the table itself, whatever became of its indexes.
  // Pending, complete unsent and set-aside rows (statements.h) all have an empty time_sent.
  const std::string unsent = " FROM main.Logs NOT INDEXED WHERE (time_sent='')";
  st = Run(db_, std::string("CREATE TABLE carry.Logs AS SELECT ") + kCarryColumns + unsent +
                    " ORDER BY rowid");
  if (!st.ok()) {
    // A damaged table cannot be read in one sweep: what can be read is taken range by range, then
    // row by row within a range that fails, so one bad page costs only its own rows.
    (void)Run(db_, "DROP TABLE IF EXISTS carry.Logs");
    st = Run(db_, std::string("CREATE TABLE carry.Logs AS SELECT ") + kCarryColumns +
                      " FROM main.Logs WHERE 0");
    if (st.ok()) st = CarryReadable(db_, unsent);
  }
  if (st.ok()) {
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM carry.Logs", -1, &count, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      *rows = sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
  }
  (void)Run(db_, "DETACH carry");
  return st.ok() ? "" : st.message();
}

std::string TStoreConnection::CarryIn(const std::string& from, long long* rows) {
  *rows = 0;
  oskel::Status st = Run(db_, "ATTACH ?1 AS carry", from);
  if (!st.ok()) return st.message();
  st = Run(db_,
           std::string("INSERT INTO main.Logs(") + kCarryColumns + ") SELECT " + kCarryColumns +
               " FROM carry.Logs ORDER BY rowid",
           "", rows);
  (void)Run(db_, "DETACH carry");
  return st.ok() ? "" : st.message();
}

bool TStoreConnection::MoveIntoMemory(std::string* error) {
  sqlite3* memory = nullptr;
  sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_backup* copy = sqlite3_backup_init(memory, "main", db_, "main");
  int rc = copy != nullptr ? sqlite3_backup_step(copy, -1) : SQLITE_ERROR;
  if (copy != nullptr)
    rc = sqlite3_backup_finish(copy) == SQLITE_OK && rc == SQLITE_DONE ? SQLITE_OK : rc;
  if (rc != SQLITE_OK) {
    *error = oskel::store::LastError(memory);
    sqlite3_close(memory);
    return false;
  }
  CloseOld();
  db_ = memory;
  have_files_ = false;
  return true;
}

void TStoreConnection::CloseOld() {
  // Closed keeping its -wal: that name may be another database's log by now.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  CloseHandle();
  if (have_files_) {
    RemoveIfSame(path_ + "-wal", wal_file_);
    RemoveIfSame(path_ + "-shm", shm_file_);
  }
}

std::string TStoreConnection::Reopen(TStoreFileState why) {
  std::string line = "store: " + path_ + ": " + Why(why);
  const oskel::Status folder = oskel::EnsureParentDirectory(path_);
  if (!folder.ok()) {
    // Nowhere to put a store: the rows wait in memory, and a later Inspect tries the path again.
    if (!have_files_) return "";
    std::string error;
    if (!MoveIntoMemory(&error)) return line + "; cannot keep its events in memory: " + error;
    ++generation_;
    return line + "; cannot open it again (" + folder.message() +
           "), events are kept in memory meanwhile";
  }
  const std::string scratch = path_ + ".carry";
  long long unsent = 0, carried = 0;
  std::string lost_why;
  const bool carry = why != TStoreFileState::kLogGone;
  if (!carry) {
    // The database is in place: once the log is in it, nothing is lost.
    if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
        SQLITE_OK) {
      lost_why = "the log could not be checkpointed (" + oskel::store::LastError(db_) +
                 "): events since the last checkpoint may be lost";
    }
  } else {
    lost_why = CarryOut(scratch, &unsent);
  }
  CloseOld();

  std::string aside;
  if (why == TStoreFileState::kDamaged) aside = MoveAside(path_);
  oskel::Status st = OpenHandle(path_, defaults_, &db_);
  if (!st.ok() && oskel::FileExists(path_) && aside.empty()) {
    // Whatever is at the path now is not a store this connection can use.
    aside = MoveAside(path_);
    if (!aside.empty()) st = OpenHandle(path_, defaults_, &db_);
  }
  if (st.ok()) {
    RememberFiles();
    line += "; reopened";
  } else {
    have_files_ = false;
    sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    (void)oskel::store::PrepareDatabase(db_, path_, defaults_);
    line += "; cannot open it again (" + st.message() + "), events are kept in memory meanwhile";
  }
  if (!aside.empty()) line += ", the file there was moved aside as " + aside;
  if (carry && lost_why.empty()) {
    lost_why = CarryIn(scratch, &carried);
    line += ", " + std::to_string(carried) + " unsent events carried over";
  }
  if (carry) {
    for (const char* suffix : {"", "-journal"}) (void)oskel::RemoveFile(scratch + suffix);
  }
  if (!lost_why.empty()) {
    line += "; ";
    if (unsent > carried) line += std::to_string(unsent - carried) + " ";
    line += "unsent events lost: " + lost_why;
  }
  damaged_ = false;
  ++generation_;
  return line;
}
