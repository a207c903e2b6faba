// The enrichment worker: runs one enrichment pass (TDatabase::GetFullData), then the store's
// retention (TDatabase::Retain), on a thread of its own.
// One pass at a time: a start while the previous pass still runs is skipped, so passes never
// overlap and never build the same row twice.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class TDatabase;
struct TRetentionReport;

class TMyThread {
 public:
  TMyThread() = default;
  ~TMyThread();  // waits for a running pass
  TMyThread(const TMyThread&) = delete;
  TMyThread& operator=(const TMyThread&) = delete;

  // Starts one pass over `db`. false when a pass still runs (nothing started) or the thread could
  // not be created ("error in creat thread: ..." logged). A pass that throws logs
  // "error in execute thread: ...".
  // After the pass, the same thread runs the store's retention and hands its report to `retained`.
  bool Start(TDatabase& db, std::function<void(const TRetentionReport&)> retained = {});
  bool Running() const { return running_; }
  // Waits until no pass runs.
  void Wait();

 private:
  std::mutex lock_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};
