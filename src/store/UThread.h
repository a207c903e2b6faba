// The enrichment worker: runs one enrichment pass (TDatabase::GetFullData) on a thread of its own.
// One pass at a time: a start while the previous pass still runs is skipped, so passes never
// overlap and never build the same row twice.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

class TDatabase;

class TMyThread {
 public:
  TMyThread() = default;
  ~TMyThread();  // waits for a running pass
  TMyThread(const TMyThread&) = delete;
  TMyThread& operator=(const TMyThread&) = delete;

  // Starts one pass over `db`. false when a pass still runs (nothing started) or the thread could
  // not be created ("error in creat thread: ..." logged). A pass that throws logs
  // "error in execute thread: ...".
  bool Start(TDatabase& db);
  bool Running() const { return running_; }
  // Waits until no pass runs.
  void Wait();

 private:
  std::mutex lock_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};
