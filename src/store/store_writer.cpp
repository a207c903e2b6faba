#include "store/store_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>

#include "store/UDatabase.h"
#include "store/sqlite_util.h"
#include "store/statements.h"
#include "tools/log.h"

namespace oskel::store {

namespace {

// How often a line reports losses: while they go on, and once rows are stored again (a store that
// fails row by row, every other row, still gets few lines).
constexpr auto kLossLineWhileFailing = std::chrono::minutes(1);
constexpr auto kLossLineAfterFailing = std::chrono::seconds(1);

}  // namespace

size_t RLogRow::Bytes() const {
  size_t n = sizeof(RLogRow);
  for (const std::string& t : text) n += t.size();
  return n;
}

TStoreWriter::TStoreWriter(TStoreConnection& conn, size_t queue_bytes)
    : conn_(conn), queue_limit_(queue_bytes) {
  thread_ = std::thread([this] { Run(); });
}

TStoreWriter::~TStoreWriter() { Stop(); }

void TStoreWriter::Push(RLogRow row) {
  std::unique_lock<std::mutex> g(mu_);
  if (stopped_) {
    // Late rows (a monitor still running during shutdown) are written at once.
    ++pushed_;
    g.unlock();
    std::string error;
    bool stored;
    {
      std::lock_guard<std::mutex> conn_guard(conn_.lock());
      stored = InsertRow(row, &error);
    }
    CountOutcome(stored ? 1 : 0, stored ? 0 : 1, error);
    LogLossesIfDue(true);
    return;
  }
  const size_t bytes = row.Bytes();
  has_room_.wait(
      g, [&] { return stopped_ || queue_.empty() || queued_bytes_ + bytes <= queue_limit_; });
  queue_.push_back(std::move(row));
  queued_bytes_ += bytes;
  ++pushed_;
  if (queue_.size() == 1 || queue_.size() % kMaxRows == 0) has_rows_.notify_one();
}

void TStoreWriter::Flush() {
  std::unique_lock<std::mutex> g(mu_);
  const uint64_t target = pushed_;
  if (finished_ >= target) return;
  flush_wanted_ = true;
  has_rows_.notify_one();
  done_.wait(g, [&] { return finished_ >= target || stopped_; });
}

void TStoreWriter::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  has_rows_.notify_one();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
  }
  has_room_.notify_all();
  done_.notify_all();
  LogLossesIfDue(true);
}

RWriterStats TStoreWriter::Stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return RWriterStats{pushed_, stored_, lost_, queue_.size()};
}

void TStoreWriter::TakeQueued(std::vector<RLogRow>* out, size_t room) {
  size_t freed = 0;
  while (room > 0 && !queue_.empty()) {
    freed += queue_.front().Bytes();
    out->push_back(std::move(queue_.front()));
    queue_.pop_front();
    --room;
  }
  queued_bytes_ -= freed;
  // Callers held by a full queue are let go together once a quarter of it is free: waking them a
  // few rows at a time would cost a context switch for every few rows.
  if (freed != 0 && (queue_.empty() || queued_bytes_ <= queue_limit_ / 4 * 3)) {
    has_room_.notify_all();
  }
}

void TStoreWriter::Run() {
  std::vector<RLogRow> batch;
  batch.reserve(kMaxRows);
  for (;;) {
    {
      std::unique_lock<std::mutex> g(mu_);
      // Woken now and then while losses wait to be reported.
      while (!has_rows_.wait_for(g, kLossLineAfterFailing,
                                 [&] { return stopping_ || !queue_.empty(); })) {
        g.unlock();
        LogLossesIfDue(false);
        g.lock();
      }
      if (queue_.empty()) return;  // stopping, and everything is written
      // More rows may come: wait for a transaction's worth, up to kLinger, before taking the
      // connection. At a moderate rate that makes one commit of many rows instead of many of one
      // (each commit costs WAL writes and file locks), and nobody waits for the connection
      // meanwhile.
      const auto deadline = std::chrono::steady_clock::now() + kLinger;
      has_rows_.wait_until(g, deadline,
                           [&] { return queue_.size() >= kMaxRows || stopping_ || flush_wanted_; });
    }
    {
      std::lock_guard<std::mutex> conn_guard(conn_.lock());
      if (!WriteTransaction(&batch)) {
        // Undone as a whole (a bad row, a full disk): each row gets a try of its own, so the good
        // rows are kept and only the bad ones are lost.
        std::string error;
        for (const RLogRow& row : batch) {
          if (InsertRow(row, &error)) {
            CountOutcome(1, 0, "");
          } else {
            CountOutcome(0, 1, error);
          }
        }
      }
    }
    // Reported before a Flush waiting for these rows returns, so its caller finds the line.
    LogLossesIfDue(false);
    const size_t n = batch.size();
    batch.clear();
    {
      std::lock_guard<std::mutex> g(mu_);
      finished_ += n;
      if (finished_ >= pushed_) flush_wanted_ = false;
    }
    done_.notify_all();
  }
}

bool TStoreWriter::WriteTransaction(std::vector<RLogRow>* batch) {
  // Rows leave the queue a few at a time as they are inserted, so a caller waiting for room waits
  // for a few inserts, not for a whole transaction.
  constexpr size_t kTake = 8;
  bool ok = true;
  try {
    TTransaction txn(conn_.handle());
    ok = txn.Begin().ok();
    while (ok && batch->size() < kMaxRows) {
      const size_t first = batch->size();
      {
        std::lock_guard<std::mutex> g(mu_);
        TakeQueued(batch, std::min(kTake, kMaxRows - batch->size()));
      }
      if (batch->size() == first) break;  // the queue is empty
      std::string error;
      for (size_t i = first; ok && i < batch->size(); ++i) ok = InsertRow((*batch)[i], &error);
    }
    // What a failed insert took along stays out of this transaction: the retry row by row has it.
    if (ok) ok = txn.Commit().ok();
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) CountOutcome(batch->size(), 0, "");
  return ok;
}

bool TStoreWriter::InsertRow(const RLogRow& row, std::string* error) {
  Status st;
  sqlite3_stmt* stmt = conn_.Statement(kInsertLogSql, &st);
  if (stmt == nullptr) {
    *error = st.message();
    return false;
  }
  TQuery q(stmt);
  bool bound = true;
  for (int c = 0; c < 6; ++c) bound = bound && q.BindText(c + 1, row.text[c]);
  bound = bound && q.BindInt(7, row.level);
  if (bound && q.Step() == SQLITE_DONE) return true;
  conn_.NoteResult(sqlite3_extended_errcode(conn_.handle()));
  *error = LastError(conn_.handle());
  return false;
}

void TStoreWriter::CountOutcome(size_t stored, size_t lost, const std::string& error) {
  std::lock_guard<std::mutex> g(mu_);
  stored_ += stored;
  lost_ += lost;
  if (lost != 0) {
    unlogged_lost_ += lost;
    last_error_ = error;
    failing_ = true;
  } else if (stored != 0) {
    failing_ = false;
  }
}

void TStoreWriter::LogLossesIfDue(bool force) {
  uint64_t n = 0;
  std::string why;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (unlogged_lost_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    const auto every = failing_ ? kLossLineWhileFailing : kLossLineAfterFailing;
    if (!force && now - last_loss_line_ < every) return;
    n = unlogged_lost_;
    why = last_error_;
    unlogged_lost_ = 0;
    last_loss_line_ = now;
  }
  oskel::Log(std::to_string(n) + " events lost: " + why);
}

}  // namespace oskel::store
