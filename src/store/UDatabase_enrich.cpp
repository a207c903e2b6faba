// The enrichment pass: pending file events get their file's detail record merged into their
// fields and become complete.
//
// Building a record reads the whole file (hashes, type), so it runs outside every store lock, on
// several threads: one slow file holds one thread, never the rest. The lock is held for each
// select and for each group of write-backs only, so the monitors' writer is never held up by a
// file being read.
//
// A file some process still holds open for writing is not described yet (the writer probe): its
// row stays pending, and the next pass, whose cursor starts again at the first pending row, asks
// again. The wait is bounded per row, from the first pass that found the file open.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <iterator>
#include <optional>
#include <thread>
#include <unordered_set>

#include "json/json_merge.h"
#include "json/utf8.h"
#include "store/UDatabase.h"
#include "store/sqlite_util.h"
#include "store/statements.h"
#include "tools/fs.h"
#include "tools/log.h"

using oskel::Status;
using oskel::store::TQuery;
using oskel::store::TTransaction;

namespace {

constexpr char kPassError[] = "error full database: ";
constexpr char kReopened[] =
    "the store was reopened during the pass; its rows are enriched by the next one";
// Completed rows written back per transaction.
constexpr size_t kWriteGroup = 100;

// "600 s", or "400 ms" for a wait that is no whole number of seconds.
std::string WaitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

}  // namespace

// What the threads of one pass share; every member is guarded by `mu`.
struct TDatabase::RPass {
  std::mutex mu;
  std::deque<RPending> rows;  // read, not yet taken
  int64_t cursor = 0;         // the last rowid read
  bool exhausted = false;     // a select returned fewer rows than asked
  bool failed = false;
  bool out_of_time = false;
  std::chrono::steady_clock::time_point deadline;
  bool has_deadline = false;
  std::vector<std::pair<int64_t, std::string>> done;  // completed, not yet written back
  std::uint64_t generation = 0;  // the store's, when the pass began: its rowids are that store's
  std::unordered_set<int64_t> waiting;  // rows left pending for their file's writer
  long long described_open = 0;         // files described while still open, after the wait
};

bool TDatabase::GetFullData() {
  try {
    if (!detail_builder_) {
      oskel::Log(std::string(kPassError) + "no detail builder");
      return false;
    }
    Flush();  // rows saved before the pass are part of it
    RPass pass;
    pass.generation = conn_.generation();
    {
      // Rows reported bad or waiting in a store since reopened are other rows now.
      std::lock_guard<std::mutex> guard(reported_lock_);
      if (reported_generation_ != pass.generation) {
        reported_rows_.clear();
        waiting_since_.clear();
      }
      reported_generation_ = pass.generation;
    }
    if (pass_budget_.count() > 0) {
      pass.has_deadline = true;
      pass.deadline = std::chrono::steady_clock::now() + pass_budget_;
    }
    std::vector<std::thread> helpers;
    for (int i = 1; i < pass_threads_; ++i) {
      try {
        helpers.emplace_back([this, &pass] { RunPassWorker(pass); });
      } catch (const std::exception&) {
        break;  // no more threads to be had: the pass runs on fewer
      }
    }
    RunPassWorker(pass);
    for (std::thread& t : helpers) t.join();
    std::vector<std::pair<int64_t, std::string>> rest;
    {
      std::lock_guard<std::mutex> g(pass.mu);
      rest.swap(pass.done);
    }
    if (!pass.failed && !rest.empty()) {
      Status st = WriteBack(rest, pass.generation);
      if (!st.ok()) {
        oskel::Log(kPassError + st.message());
        pass.failed = true;
      }
    }
    if (pass.out_of_time) {
      oskel::Log("enrichment pass: its time budget is spent; the rows left wait for the next pass");
    }
    if (!pass.waiting.empty() || pass.described_open > 0) {
      oskel::Log("enrichment pass: " + std::to_string(pass.waiting.size()) +
                 " rows wait for their file, still open for writing, to be closed; " +
                 std::to_string(pass.described_open) + " rows described as their file stood after " +
                 WaitText(writer_wait_) + " open for writing");
    }
    if (pass.exhausted && !pass.failed && !pass.out_of_time && !cancel_pass_) ForgetOldWaits(pass);
    // Cleared at the end, not at the start: a cancel that came before this pass began ends it.
    cancel_pass_ = false;
    return !pass.failed;
  } catch (const std::exception& e) {
    oskel::Log(kPassError + std::string(e.what()));
    return false;
  }
}

void TDatabase::RunPassWorker(RPass& pass) {
  RPending row;
  while (NextPending(pass, &row)) {
    std::string reason;
    std::string data = EnrichRow(pass, row, &reason);
    // A record finished after a stop may lack what the stop cut short (a file read): the row
    // stays pending for the next start.
    if (cancel_pass_) return;
    if (data.empty()) {
      if (!reason.empty()) ReportBadRow(row.rowid, reason);
      continue;
    }
    std::vector<std::pair<int64_t, std::string>> group;
    {
      std::lock_guard<std::mutex> g(pass.mu);
      pass.done.emplace_back(row.rowid, std::move(data));
      if (pass.done.size() >= kWriteGroup) group.swap(pass.done);
    }
    if (group.empty()) continue;
    Status st = WriteBack(group, pass.generation);
    if (!st.ok()) {
      // A store that cannot take this write will not take the next: end the pass, the rows stay
      // pending for the next one.
      std::lock_guard<std::mutex> g(pass.mu);
      if (!pass.failed) oskel::Log(kPassError + st.message());
      pass.failed = true;
      return;
    }
  }
}

bool TDatabase::NextPending(RPass& pass, RPending* row) {
  std::lock_guard<std::mutex> g(pass.mu);
  while (pass.rows.empty()) {
    if (pass.failed || pass.exhausted || cancel_pass_) return false;
    if (pass.has_deadline && std::chrono::steady_clock::now() >= pass.deadline) {
      pass.out_of_time = true;
      return false;
    }
    std::string error;
    if (!ReadPending(pass, &error)) {
      oskel::Log(kPassError + error);
      pass.failed = true;
      return false;
    }
  }
  if (cancel_pass_) return false;
  *row = std::move(pass.rows.front());
  pass.rows.pop_front();
  return true;
}

bool TDatabase::ReadPending(RPass& pass, std::string* error) {
  const long long limit = std::max(enrich_rows_, 1);
  std::unordered_set<int64_t> skip;
  {
    std::lock_guard<std::mutex> guard(reported_lock_);
    skip = reported_rows_;
  }
  oskel::Log(oskel::store::kPendingLogText + std::to_string(limit));
  long long read = 0;
  {
    std::lock_guard<std::mutex> guard(conn_.lock());
    if (conn_.generation() != pass.generation) {
      *error = kReopened;
      return false;
    }
    Status st;
    sqlite3_stmt* stmt = conn_.Statement(oskel::store::kPendingSql, &st);
    if (stmt == nullptr) {
      *error = st.message();
      return false;
    }
    TQuery q(stmt);
    q.BindInt(1, pass.cursor);
    q.BindInt(2, limit);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      ++read;
      pass.cursor = q.Int(0);
      // Rows already reported as bad stay pending for ever; they are passed over.
      if (skip.count(pass.cursor) == 0) pass.rows.push_back({pass.cursor, q.Text(1)});
    }
    if (rc != SQLITE_DONE) {
      *error = oskel::store::LastError(conn_.handle());
      pass.rows.clear();
      return false;
    }
  }
  oskel::Log("row effected: " + std::to_string(read));
  pass.exhausted = read < limit;
  return true;
}

Status TDatabase::WriteBack(const std::vector<std::pair<int64_t, std::string>>& rows,
                            std::uint64_t generation) {
  std::lock_guard<std::mutex> guard(conn_.lock());
  if (conn_.generation() != generation) return Status::Error(kReopened);
  Status st;
  sqlite3_stmt* stmt = conn_.Statement(oskel::store::kCompleteSql, &st);
  if (stmt == nullptr) return st;
  TTransaction txn(conn_.handle());
  st = txn.Begin();
  for (size_t i = 0; st.ok() && i < rows.size(); ++i) {
    TQuery q(stmt);
    if (!q.BindText(1, rows[i].second) || !q.BindInt(2, rows[i].first) || q.Step() != SQLITE_DONE) {
      st = Status::Error(oskel::store::LastError(conn_.handle()));
    }
  }
  if (st.ok()) st = txn.Commit();
  return st;
}

bool TDatabase::WaitsForWriter(RPass& pass, int64_t rowid) {
  const auto now = std::chrono::steady_clock::now();
  bool waits = true;
  {
    std::lock_guard<std::mutex> guard(reported_lock_);
    auto at = waiting_since_.try_emplace(rowid, now).first;
    if (now - at->second >= writer_wait_) {
      waiting_since_.erase(at);
      waits = false;
    }
  }
  // Not under reported_lock_: ReadPending takes that lock under pass.mu.
  std::lock_guard<std::mutex> g(pass.mu);
  if (waits) {
    pass.waiting.insert(rowid);
  } else {
    ++pass.described_open;
  }
  return waits;
}

void TDatabase::ForgetOldWaits(const RPass& pass) {
  std::lock_guard<std::mutex> guard(reported_lock_);
  for (auto it = waiting_since_.begin(); it != waiting_since_.end();) {
    it = pass.waiting.count(it->first) ? std::next(it) : waiting_since_.erase(it);
  }
}

std::string TDatabase::EnrichRow(RPass& pass, const RPending& row, std::string* reason) {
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
  // A path that is not UTF-8 also travels as its real bytes, escaped (file_names.h).
  if (std::optional<std::string> escaped = oskel::json::MemberString(*fields, "file_path_escaped")) {
    if (std::optional<std::string> bytes = oskel::json::PercentUnescape(*escaped)) path = bytes;
  }
  // A name the source could not place (a folder gone before its path was known) is described as
  // a missing file, never looked up relative to the sensor's own folder.
  if (!oskel::IsAbsolutePath(*path)) path = std::string();
  // A file still being written is described once its writer is done: the row waits, and the next
  // pass (its cursor starts again at the first pending row) asks again.
  if (!path->empty() && writer_probe_ && writer_wait_.count() > 0 &&
      writer_probe_(*path) == oskel::TFileWriters::kBusy && WaitsForWriter(pass, row.rowid)) {
    return "";
  }
  std::string record;
  try {
    record = detail_builder_(*path);
  } catch (const std::exception& e) {
    // The builder's contract is "" on failure; a throw is a fault worth a line on every pass.
    oskel::Log("error get full data: " + std::string(e.what()));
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
  oskel::Log("error get full data: row " + std::to_string(rowid) + " stays pending: " + reason);
}

std::string TDatabase::AddJSONToAnother(const std::string& JSONStr1, const std::string& JSONStr2) {
  try {
    std::optional<std::string> merged = oskel::json::MergeObjects(JSONStr1, JSONStr2);
    return merged ? *merged : std::string();
  } catch (...) {
    return std::string();
  }
}
