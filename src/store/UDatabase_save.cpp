// SaveLogs with group commit.
//
// Every monitor thread writes its events here, and a commit costs far more than an insert (a WAL
// frame and the WAL index; under wine a round of file locks on each). Writers queue up; the one at
// the front, the leader, inserts its own row and those of the writers queued behind it (up to
// kMaxGroup) in one transaction under the store lock, then wakes them. A writer that finds the
// queue empty commits alone at once: nobody waits for company.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <exception>

#include "store/UDatabase.h"
#include "store/sqlite_util.h"
#include "store/statements.h"
#include "tools/log.h"

using oskel::Status;
using oskel::store::TQuery;
using oskel::store::TTransaction;

namespace {

// Bounds how long one commit holds the store lock (a few milliseconds).
constexpr size_t kMaxGroup = 256;

}  // namespace

bool TDatabase::SaveLogs(const std::string& type_log, const std::string& name,
                         const std::string& log_time, const std::string& data,
                         const std::string& time_send, const std::string& full_data,
                         int32_t level) {
  RWrite w{{&type_log, &name, &log_time, &data, &time_send, &full_data}, level, {}, false, {}};
  try {
    std::unique_lock<std::mutex> queue(writers_lock_);
    writers_.push_back(&w);
    w.wake.wait(queue, [&] { return w.done || writers_.front() == &w; });
    if (!w.done) {
      // Nothing below may throw: a leader that left without popping its group would stall every
      // writer behind it.
      std::array<RWrite*, kMaxGroup> group;
      const size_t n = std::min(writers_.size(), kMaxGroup);
      std::copy_n(writers_.begin(), n, group.begin());
      queue.unlock();
      CommitGroup(group.data(), n);
      queue.lock();
      writers_.erase(writers_.begin(), writers_.begin() + static_cast<std::ptrdiff_t>(n));
      for (size_t i = 0; i < n; ++i) {
        group[i]->done = true;
        if (group[i] != &w) group[i]->wake.notify_one();
      }
      if (!writers_.empty()) writers_.front()->wake.notify_one();
    }
  } catch (const std::exception& e) {
    // Only the queue's own allocation or locking can get here, before this row joined a group.
    w.error = e.what();
  }
  if (w.error.empty()) return true;
  oskel::Log(w.error);
  return false;
}

void TDatabase::CommitGroup(RWrite* const* group, size_t n) {
  // Rows without an error of their own get `error`: their transaction did not commit.
  auto fail_rest = [group, n](const std::string& error) {
    for (size_t i = 0; i < n; ++i) {
      if (group[i]->error.empty()) group[i]->error = error;
    }
  };
  try {
    std::lock_guard<std::mutex> guard(conn_.lock());
    sqlite3* db = conn_.handle();
    Status st;
    sqlite3_stmt* stmt = conn_.Statement(oskel::store::kInsertLogSql, &st);
    if (stmt == nullptr) return fail_rest(st.message());
    const bool batched = n > 1;
    TTransaction txn(db);
    if (batched) {
      st = txn.Begin();
      if (!st.ok()) return fail_rest(st.message());
    }
    for (size_t i = 0; i < n; ++i) {
      RWrite& w = *group[i];
      TQuery q(stmt);
      bool bound = true;
      for (int c = 0; c < 6; ++c) bound = bound && q.BindText(c + 1, *w.text[c]);
      bound = bound && q.BindInt(7, w.level);
      if (bound && q.Step() == SQLITE_DONE) continue;
      // A failed insert undoes itself only; some errors (a full disk) undo the whole transaction.
      w.error = oskel::store::LastError(db);
      if (batched && !txn.Active()) return fail_rest(w.error);
    }
    if (batched) {
      st = txn.Commit();
      if (!st.ok()) fail_rest(st.message());
    }
  } catch (const std::exception& e) {
    fail_rest(e.what());
  }
}
