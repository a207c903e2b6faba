// Thin RAII helpers over the SQLite C API, used by the store only.
//
// Every helper expects the caller to hold the connection's lock (TStoreConnection::lock()): the
// connection's error message is only meaningful to the thread that made the failing call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace oskel::store {

// The connection's message for its last failed call ("database is locked", ...).
std::string LastError(sqlite3* db);

// Runs SQL that takes no values and whose result rows, if any, are ignored.
Status Exec(sqlite3* db, const char* sql);

// One operation's use of a prepared (usually cached) statement. When the use ends the statement is
// reset and its values cleared, so a cached statement never keeps a read transaction open (which
// would stop WAL checkpoints) and never carries one operation's values into the next.
class TQuery {
 public:
  explicit TQuery(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~TQuery();
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  // Parameters count from 1. Text is bound with its length, so every byte (a NUL, bytes that are
  // not UTF-8) is stored exactly as given. false when SQLite refuses the value.
  bool BindText(int index, std::string_view text);
  bool BindInt(int index, std::int64_t value);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();

  // Columns count from 0 and are read after Step() returned SQLITE_ROW. NULL reads as "" / 0.
  std::string Text(int column) const;
  std::int64_t Int(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// A write transaction that rolls back unless Commit() succeeded. BEGIN IMMEDIATE takes the write
// lock at once, so another process's writer makes Begin wait (busy timeout) rather than failing a
// later statement half way.
class TTransaction {
 public:
  explicit TTransaction(sqlite3* db) : db_(db) {}
  ~TTransaction();
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;

  Status Begin();
  Status Commit();
  // false when SQLite has already rolled the transaction back by itself (it does so after some
  // errors, e.g. a full disk); statements run after that would commit one by one.
  bool Active() const;

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace oskel::store
