// Retention: what the store keeps, and the pages it gives back.
//
// Sent rows older than keep_sent all go, at most kChunk rows per statement. Over the cap the store
// measures first and takes only what brings it under: each step chooses, under the connection's
// lock, the next rows of the kind that goes first whose size adds up to what is still over the cap
// (scaled by what the steps before freed for each byte they took, and aimed a little short), and
// deletes them in the same hold of the lock, so no row an upload picks meanwhile is taken. Near
// the cap the steps are single rows, measured after each. Rows an upload has in flight (stamped,
// their post not yet answered: TDatabase::SetInFlightRows) are never deleted.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "store/UDatabase.h"
#include "store/sqlite_util.h"
#include "store/statements.h"
#include "tools/localtime.h"
#include "tools/log.h"

using oskel::Status;
using oskel::store::TQuery;

namespace {

// Rows a statement deletes at most: the monitors' writer and the upload wait for one short
// statement, never for the whole clean-up.
constexpr int64_t kChunk = 1000;
// Steps a pass takes at most for each kind; the next pass goes on.
constexpr int kMaxSteps = 400;
// What a row costs besides its data: the other columns, its cell and its index entries, in bytes.
// Only the first step of a kind relies on it; later steps learn the real figure.
constexpr int64_t kRowOverhead = 96;
// Below this many rows still to go, a step takes one row and the store is measured again.
constexpr int64_t kFewRows = 16;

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

std::string JsonArray(const std::vector<int64_t>& ids, size_t count) {
  std::string text = "[";
  for (size_t i = 0; i < count && i < ids.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

std::string MiB(uint64_t bytes) {
  const uint64_t tenths = (bytes * 10 + (1u << 19)) >> 20;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// keep_sent as the settings write it: "7d", "12h", "30m", "45s"; "0" (kept for ever).
std::string Age(std::chrono::seconds keep) {
  const long long s = keep.count();
  if (s == 0) return "0";
  if (s % 86400 == 0) return std::to_string(s / 86400) + "d";
  if (s % 3600 == 0) return std::to_string(s / 3600) + "h";
  if (s % 60 == 0) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

}  // namespace

std::string TDatabase::InFlightJson() {
  return in_flight_ ? JsonArray(in_flight_(), SIZE_MAX) : "[]";
}

int64_t TDatabase::DeleteAged(const std::string& before, std::string* error) {
  std::lock_guard<std::mutex> guard(conn_.lock());
  Status st;
  sqlite3_stmt* stmt = conn_.Statement(oskel::store::kDeleteSentBeforeSql, &st);
  if (stmt == nullptr) {
    *error = st.message();
    return 0;
  }
  TQuery q(stmt);
  if (!q.BindText(1, InFlightJson()) || !q.BindText(2, before) || !q.BindInt(3, kChunk) ||
      q.Step() != SQLITE_DONE) {
    *error = oskel::store::LastError(conn_.handle());
    return 0;
  }
  return sqlite3_changes(conn_.handle());
}

TDatabase::RTaken TDatabase::TakeRows(const char* select, int64_t bytes, std::string* error) {
  RTaken taken;
  std::lock_guard<std::mutex> guard(conn_.lock());
  Status st;
  sqlite3_stmt* choose = conn_.Statement(select, &st);
  sqlite3_stmt* remove = choose ? conn_.Statement(oskel::store::kDeleteRowsSql, &st) : nullptr;
  if (remove == nullptr) {
    *error = st.message();
    return taken;
  }
  std::vector<int64_t> ids;
  {
    TQuery q(choose);
    if (!q.BindText(1, InFlightJson()) || !q.BindInt(2, kChunk)) {
      *error = oskel::store::LastError(conn_.handle());
      return taken;
    }
    // At least one row; then rows while their sizes add up to less than `bytes`.
    int rc = SQLITE_DONE;
    while ((ids.empty() || taken.bytes < bytes) && (rc = q.Step()) == SQLITE_ROW) {
      ids.push_back(q.Int(0));
      taken.bytes += q.Int(1) + kRowOverhead;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      *error = oskel::store::LastError(conn_.handle());
      return RTaken{};
    }
  }
  if (ids.empty()) return taken;
  TQuery q(remove);
  if (!q.BindText(1, JsonArray(ids, ids.size())) || q.Step() != SQLITE_DONE) {
    *error = oskel::store::LastError(conn_.handle());
    taken.bytes = 0;
    return taken;
  }
  taken.rows = sqlite3_changes(conn_.handle());
  return taken;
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
      for (int i = 0; i < kMaxSteps && error.empty(); ++i) {
        const int64_t n = DeleteAged(before, &error);
        report.aged += n;
        if (n < kChunk) break;
      }
    }
    struct RKind {
      const char* select;
      int64_t* count;
    };
    const RKind kinds[] = {{oskel::store::kOldestSentSql, &report.capped_sent},
                           {oskel::store::kOldestUnsentSql, &report.capped_unsent},
                           {oskel::store::kOldestPendingSql, &report.capped_pending},
                           {oskel::store::kOldestSetAsideSql, &report.capped_refused}};
    bool under = retention_.max_bytes == 0;
    for (const RKind& kind : kinds) {
      // What the steps of this kind freed for what they took: the next step's guide.
      uint64_t freed = 0;
      int64_t took = 0, rows = 0;
      for (int i = 0; i < kMaxSteps && !under && error.empty(); ++i) {
        const uint64_t used = UsedBytes(&error);
        if (!error.empty()) break;
        if (used <= retention_.max_bytes) {
          under = true;
          break;
        }
        const uint64_t over = used - retention_.max_bytes;
        // Short of the mark: half of it until a step has freed pages, then four fifths of it as
        // the steps so far scale it; one row at a time once that is less than kFewRows rows.
        int64_t aim = static_cast<int64_t>(over / 2);
        if (freed > 0) {
          aim = static_cast<int64_t>(static_cast<double>(over) * 0.8 * static_cast<double>(took) /
                                     static_cast<double>(freed));
        }
        if (rows > 0 && aim < kFewRows * (took / rows)) aim = 0;
        const RTaken step = TakeRows(kind.select, aim, &error);
        if (step.rows == 0) break;  // none of this kind left (or an error)
        *kind.count += step.rows;
        took += step.bytes;
        rows += step.rows;
        const uint64_t now = UsedBytes(&error);
        if (now < used) freed += used - now;
      }
    }
    const int64_t capped =
        report.capped_sent + report.capped_unsent + report.capped_pending + report.capped_refused;
    if (report.aged + capped > 0) {
      std::string line = "retention: aged out " + std::to_string(report.aged) +
                         " sent events (keep_sent " + Age(retention_.keep_sent) + "); dropped " +
                         std::to_string(capped) + " events over the cap";
      if (retention_.max_bytes > 0) line += " of " + MiB(retention_.max_bytes) + " (max_db_mb)";
      line += ": " + std::to_string(report.capped_sent) + " sent, " +
              std::to_string(report.capped_unsent) + " unsent, " +
              std::to_string(report.capped_pending) + " pending, " +
              std::to_string(report.capped_refused) + " set aside";
      oskel::Log(line);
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
      if (!q.BindInt(1, rowid) || q.Step() != SQLITE_DONE) {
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
    out->refused = counts.set_aside;
    std::lock_guard<std::mutex> guard(conn_.lock());
    sqlite3_stmt* oldest = conn_.Statement(oskel::store::kOldestUnsentTimeSql, &st);
    if (oldest == nullptr) return st;
    TQuery q(oldest);
    const int rc = q.Step();
    if (rc == SQLITE_ROW) {
      out->oldest = q.Text(0);
    } else if (rc != SQLITE_DONE) {
      return Status::Error(oskel::store::LastError(conn_.handle()));
    }
    return Status::Ok();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}
