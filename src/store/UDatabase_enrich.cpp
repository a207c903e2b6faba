// The enrichment pass: pending file events get their file's detail record merged into their
// fields and become complete.
//
// The lock is held for the select and for each row's write only. Building a record reads the whole
// file (hashes, signature), seconds for a large one; holding the store meanwhile would make every
// monitor's SaveLogs wait on it.
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "json/json_merge.h"
#include "store/UDatabase.h"
#include "store/sqlite_util.h"
#include "store/statements.h"
#include "tools/log.h"

using oskel::Status;
using oskel::store::TQuery;

namespace {

constexpr char kPassError[] = "error full database: ";

// The statement as it runs, its limit written in, for the log.
std::string PendingStatementText(long long limit) {
  std::string text = oskel::store::kPendingSql;
  size_t at = text.find("?1");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(limit));
  return text;
}

}  // namespace

bool TDatabase::GetFullData() {
  try {
    if (!detail_builder_) {
      oskel::Log(std::string(kPassError) + "no detail builder");
      return false;
    }
    std::vector<RPending> rows;
    std::string error;
    if (!ReadPending(&rows, &error)) {
      oskel::Log(kPassError + error);
      return false;
    }
    oskel::Log("row effected: " + std::to_string(rows.size()));
    for (const RPending& row : rows) {
      std::string reason;
      std::string data = EnrichRow(row, &reason);
      if (data.empty()) {
        if (!reason.empty()) ReportBadRow(row.rowid, reason);
        continue;
      }
      std::lock_guard<std::mutex> guard(conn_.lock());
      Status st;
      sqlite3_stmt* stmt = conn_.Statement(oskel::store::kCompleteSql, &st);
      if (stmt != nullptr) {
        TQuery q(stmt);
        if (!q.BindText(1, data) || !q.BindInt(2, row.rowid) || q.Step() != SQLITE_DONE) {
          st = Status::Error(oskel::store::LastError(conn_.handle()));
        }
      }
      // A store that cannot take this write will not take the next: end the pass, the rows stay
      // pending for the next one.
      if (!st.ok()) {
        oskel::Log(kPassError + st.message());
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    oskel::Log(kPassError + std::string(e.what()));
    return false;
  }
}

bool TDatabase::ReadPending(std::vector<RPending>* rows, std::string* error) {
  const size_t wanted = static_cast<size_t>(std::max(enrich_rows_, 0));
  std::unordered_set<int64_t> skip;
  {
    std::lock_guard<std::mutex> guard(reported_lock_);
    skip = reported_rows_;
  }
  // Bad rows stay pending for ever; reading past the ones already reported keeps them from
  // filling the pass while good rows wait behind them.
  const long long limit = static_cast<long long>(wanted + skip.size());
  oskel::Log(PendingStatementText(limit));

  std::lock_guard<std::mutex> guard(conn_.lock());
  Status st;
  sqlite3_stmt* stmt = conn_.Statement(oskel::store::kPendingSql, &st);
  if (stmt == nullptr) {
    *error = st.message();
    return false;
  }
  TQuery q(stmt);
  q.BindInt(1, limit);
  int rc = SQLITE_DONE;
  while (rows->size() < wanted && (rc = q.Step()) == SQLITE_ROW) {
    int64_t rowid = q.Int(0);
    if (skip.count(rowid) == 0) rows->push_back({rowid, q.Text(1)});
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    *error = oskel::store::LastError(conn_.handle());
    rows->clear();
    return false;
  }
  return true;
}

std::string TDatabase::EnrichRow(const RPending& row, std::string* reason) {
  std::optional<std::string> fields = oskel::json::MemberText(row.data, "fields");
  if (!fields) {
    *reason = "its data is not an alert envelope";
    return "";
  }
  std::optional<std::string> path = oskel::json::MemberString(*fields, "file_path");
  if (!path) {
    *reason = "its fields have no file_path";
    return "";
  }
  std::string record;
  try {
    record = detail_builder_(*path);
  } catch (const std::exception& e) {
    // The builder's contract is "" on failure; a throw is a fault worth a line on every pass.
    oskel::Log("error full data: " + std::string(e.what()));
    return "";
  }
  // A record that is not an object ("" after a failed build) leaves the fields as they were.
  std::optional<std::string> merged = oskel::json::MergeObjects(*fields, record);
  std::optional<std::string> envelope =
      oskel::json::ReplaceFields(row.data, merged ? *merged : *fields);
  if (!envelope) {
    *reason = "its envelope cannot be rewritten";
    return "";
  }
  return *envelope;
}

void TDatabase::ReportBadRow(int64_t rowid, const std::string& reason) {
  {
    std::lock_guard<std::mutex> guard(reported_lock_);
    if (!reported_rows_.insert(rowid).second) return;
  }
  oskel::Log("error full data: row " + std::to_string(rowid) + " stays pending: " + reason);
}

std::string TDatabase::AddJSONToAnother(const std::string& JSONStr1, const std::string& JSONStr2) {
  try {
    std::optional<std::string> merged = oskel::json::MergeObjects(JSONStr1, JSONStr2);
    return merged ? *merged : std::string();
  } catch (...) {
    return std::string();
  }
}
