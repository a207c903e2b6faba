// Retention: what the store keeps, and the pages it gives back.
//
// Each DELETE takes at most kChunk rows under the connection's lock, so the monitors' writer and
// the upload wait for one short statement, never for the whole clean-up; a pass deletes at most
// kMaxChunks chunks of each kind, and the next pass goes on.
#include <sqlite3.h>

#include <exception>

#include "store/UDatabase.h"
#include "store/sqlite_util.h"
#include "store/statements.h"
#include "tools/localtime.h"
#include "tools/log.h"

using oskel::Status;
using oskel::store::TQuery;

namespace {

constexpr int64_t kChunk = 1000;
constexpr int kMaxChunks = 200;

int64_t QueryInt(sqlite3* db, const char* sql, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  } else {
    *error = oskel::store::LastError(db);
  }
  sqlite3_finalize(stmt);
  return value;
}

}  // namespace

int64_t TDatabase::DeleteRows(const char* sql, const std::string* before, int64_t limit,
                              std::string* error) {
  std::lock_guard<std::mutex> guard(conn_.lock());
  Status st;
  sqlite3_stmt* stmt = conn_.Statement(sql, &st);
  if (stmt == nullptr) {
    *error = st.message();
    return 0;
  }
  TQuery q(stmt);
  bool bound = before ? q.BindText(1, *before) && q.BindInt(2, limit) : q.BindInt(1, limit);
  if (!bound || q.Step() != SQLITE_DONE) {
    *error = oskel::store::LastError(conn_.handle());
    return 0;
  }
  return sqlite3_changes(conn_.handle());
}

uint64_t TDatabase::UsedBytes(std::string* error) {
  std::lock_guard<std::mutex> guard(conn_.lock());
  sqlite3* db = conn_.handle();
  const int64_t pages = QueryInt(db, "PRAGMA page_count", error);
  const int64_t free_pages = QueryInt(db, "PRAGMA freelist_count", error);
  const int64_t page_size = QueryInt(db, "PRAGMA page_size", error);
  if (pages < 0 || free_pages < 0 || page_size < 0) return 0;
  return static_cast<uint64_t>((pages - free_pages) * page_size);
}

TRetentionReport TDatabase::Retain() {
  TRetentionReport report;
  std::string error;
  try {
    Flush();
    if (retention_.keep_sent.count() > 0) {
      const std::string before = oskel::FormatTimestamp(clock_->Now() - retention_.keep_sent);
      for (int i = 0; i < kMaxChunks && error.empty(); ++i) {
        const int64_t n = DeleteRows(oskel::store::kDeleteSentBeforeSql, &before, kChunk, &error);
        report.aged += n;
        if (n < kChunk) break;
      }
    }
    // Over the cap: what matters least goes first, a chunk at a time, looking again after each.
    struct RKind {
      const char* sql;
      int64_t* count;
    };
    const RKind kinds[] = {{oskel::store::kDeleteOldestSentSql, &report.capped_sent},
                           {oskel::store::kDeleteOldestUnsentSql, &report.capped_unsent},
                           {oskel::store::kDeleteOldestPendingSql, &report.capped_pending},
                           {oskel::store::kDeleteOldestRefusedSql, &report.capped_refused}};
    if (retention_.max_bytes > 0) {
      for (const RKind& kind : kinds) {
        for (int i = 0; i < kMaxChunks && error.empty(); ++i) {
          if (UsedBytes(&error) <= retention_.max_bytes || !error.empty()) break;
          const int64_t n = DeleteRows(kind.sql, nullptr, kChunk, &error);
          *kind.count += n;
          if (n == 0) break;
        }
      }
    }
    if (report.capped_unsent + report.capped_pending + report.capped_refused > 0) {
      oskel::Log(
          "dropped " +
          std::to_string(report.capped_unsent + report.capped_pending + report.capped_refused) +
          " unsent events: the store is over its cap");
    }
    {
      // Free pages back to the file system where the database was made for it, and the
      // write-ahead log cut back; either may be refused while another process reads.
      std::lock_guard<std::mutex> guard(conn_.lock());
      sqlite3* db = conn_.handle();
      std::string ignored;
      if (QueryInt(db, "PRAGMA auto_vacuum", &ignored) == 2) {
        (void)oskel::store::Exec(db, "PRAGMA incremental_vacuum");
      }
      (void)oskel::store::Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    report.used_bytes = UsedBytes(&error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) oskel::Log("error retention: " + error);
  return report;
}

bool TDatabase::SetAside(int64_t rowid) {
  std::string error;
  try {
    std::lock_guard<std::mutex> guard(conn_.lock());
    Status st;
    sqlite3_stmt* stmt = conn_.Statement(oskel::store::kSetAsideSql, &st);
    if (stmt == nullptr) {
      error = st.message();
    } else {
      TQuery q(stmt);
      if (!q.BindText(1, oskel::FormatTimestamp(clock_->Now())) || !q.BindInt(2, rowid) ||
          q.Step() != SQLITE_DONE) {
        error = oskel::store::LastError(conn_.handle());
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) return true;
  oskel::Log("error set aside: " + error);
  return false;
}

Status TDatabase::Backlog(TBacklog* out) {
  try {
    Flush();
    TStoreCounts counts;
    Status st = Counts(&counts);
    if (!st.ok()) return st;
    out->unsent = counts.complete;
    std::lock_guard<std::mutex> guard(conn_.lock());
    sqlite3_stmt* oldest = conn_.Statement(oskel::store::kOldestUnsentSql, &st);
    if (oldest == nullptr) return st;
    {
      TQuery q(oldest);
      const int rc = q.Step();
      if (rc == SQLITE_ROW) {
        out->oldest = q.Text(0);
      } else if (rc != SQLITE_DONE) {
        return Status::Error(oskel::store::LastError(conn_.handle()));
      }
    }
    sqlite3_stmt* refused = conn_.Statement(oskel::store::kRefusedCountSql, &st);
    if (refused == nullptr) return st;
    TQuery q(refused);
    if (q.Step() != SQLITE_ROW) return Status::Error(oskel::store::LastError(conn_.handle()));
    out->refused = q.Int(0);
    return Status::Ok();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}
