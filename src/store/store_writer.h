// The one writer of event rows.
//
// Every monitor thread hands its rows to Push, which only queues them; one thread inserts them in
// transactions of up to kMaxRows rows under the connection's lock, having waited up to kLinger
// (without the lock) for that many to come.
// A commit costs far more than an insert, and a caller never waits for one: it waits only while
// the queue is full (the kernel queues in front of the monitors hold a burst meanwhile).
//
// Nothing is dropped silently. A transaction that fails is tried again row by row, so one bad row
// (a trigger, a constraint) loses itself only; a row that cannot be written (full disk, the
// database held by another process past the busy timeout) is counted and reported in lines
// "N events lost: <why>": the first loss at once, then at most one line a minute while losses go
// on, one about a second after rows are stored again, and one at Stop for what is left. Storing
// resumes by itself once the store takes rows again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TStoreConnection;

namespace oskel::store {

struct RLogRow {
  std::string text[6];  // type, name, log_time, data, time_sent, full_data
  int32_t level = 0;
  size_t Bytes() const;
};

struct RWriterStats {
  uint64_t queued = 0;  // rows pushed
  uint64_t stored = 0;  // rows committed
  uint64_t lost = 0;    // rows that could not be written
  size_t waiting = 0;   // rows in the queue now
};

class TStoreWriter {
 public:
  static constexpr size_t kMaxRows = 100;
  // Measured at 100 execs/s: 5 ms gave ~100-200 commits a second and 6.7 % of a core for the
  // sensor, 25 ms 4-5 %. At the few dozen rows a second of a build, 25 ms still meant a commit for
  // every row or two; 250 ms makes it one for every few dozen. Rows reach the table at most this
  // much later (a Flush does not wait; a stop commits what is queued).
  static constexpr std::chrono::milliseconds kLinger{250};
  // About 10,000 rows: more than a second of the writer's pace. A storm beyond it waits in the
  // kernel sources' own queues, where a loss is counted, instead of in the sensor's memory.
  static constexpr size_t kQueueBytes = 4u << 20;

  // Starts the writer thread. `queue_bytes` bounds the queued rows' text (a row always fits into
  // an empty queue).
  explicit TStoreWriter(TStoreConnection& conn, size_t queue_bytes = kQueueBytes);
  // Stop().
  ~TStoreWriter();
  TStoreWriter(const TStoreWriter&) = delete;
  TStoreWriter& operator=(const TStoreWriter&) = delete;

  // Queues one row; waits while the queue is full. After Stop the row is written at once, on the
  // caller's thread. Never throws but for running out of memory.
  void Push(RLogRow row);
  // Returns once every row pushed before the call is committed or counted lost.
  void Flush();
  // Writes what is queued, logs the losses not yet logged and ends the thread. Idempotent.
  void Stop();

  RWriterStats Stats() const;

 private:
  void Run();
  // Takes rows from the queue into `batch` and inserts them in one transaction; false when it was
  // undone. Caller holds the connection lock.
  bool WriteTransaction(std::vector<RLogRow>* batch);
  bool InsertRow(const RLogRow& row, std::string* error);
  void CountOutcome(size_t stored, size_t lost, const std::string& error);
  void LogLossesIfDue(bool force);
  // Takes up to `room` rows from the queue into `out`. Caller holds mu_.
  void TakeQueued(std::vector<RLogRow>* out, size_t room);

  TStoreConnection& conn_;
  const size_t queue_limit_;

  mutable std::mutex mu_;
  std::condition_variable has_rows_, has_room_, done_;
  std::deque<RLogRow> queue_;
  size_t queued_bytes_ = 0;
  uint64_t pushed_ = 0;    // rows ever queued
  uint64_t finished_ = 0;  // rows committed or lost
  uint64_t stored_ = 0, lost_ = 0;
  bool flush_wanted_ = false;
  bool stopping_ = false, stopped_ = false;

  // Losses not yet logged; guarded by mu_.
  uint64_t unlogged_lost_ = 0;
  bool failing_ = false;  // the last row tried was lost
  std::string last_error_;
  std::chrono::steady_clock::time_point last_loss_line_{};

  std::thread thread_;
};

}  // namespace oskel::store
