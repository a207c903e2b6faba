/*
 * Wraps sqlite3 calls: LastError and Exec turn failures into messages and Status, TQuery binds,
 * steps and reads one use of a statement and resets it when destroyed, and TTransaction pairs
 * BEGIN IMMEDIATE with a rollback unless Commit succeeded.
 */
#include "store/sqlite_util.h"

#include <sqlite3.h>

namespace oskel::store {

std::string LastError(sqlite3* db) {
  // A null handle, or a null message, reads as "out of memory".
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return msg != nullptr ? msg : "out of memory";
}

Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return Status::Ok();
  // sqlite3_exec's own message is preferred; SQLite allocated it, so it must go back through
  // sqlite3_free, which also accepts null.
  std::string message = err != nullptr ? err : LastError(db);
  sqlite3_free(err);
  return Status::Error(message);
}

TQuery::~TQuery() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool TQuery::BindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away before Step.
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

bool TQuery::BindInt(int index, std::int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

int TQuery::Step() { return sqlite3_step(stmt_); }

std::string TQuery::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::string();
  // Bytes, not strlen: a stored NUL is part of the value.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t TQuery::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

TTransaction::~TTransaction() {
  // Rolls back only a transaction Begin opened that SQLite has not already ended, so a failed
  // Begin or a successful Commit sends nothing.
  if (open_ && Active()) (void)Exec(db_, "ROLLBACK");
}

Status TTransaction::Begin() {
  Status st = Exec(db_, "BEGIN IMMEDIATE");
  open_ = st.ok();
  return st;
}

Status TTransaction::Commit() {
  if (!Active()) return Status::Error("the transaction was rolled back: " + LastError(db_));
  Status st = Exec(db_, "COMMIT");
  if (st.ok()) open_ = false;
  return st;
}

bool TTransaction::Active() const { return open_ && sqlite3_get_autocommit(db_) == 0; }

}  // namespace oskel::store
