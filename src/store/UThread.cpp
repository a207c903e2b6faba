/*
 * Runs one GetFullData pass and then Retain on a thread of its own per Start, with lock_
 * serializing Start and Wait and running_ keeping a second pass from starting while one runs.
 */
#include "store/UThread.h"

#include <exception>
#include <string>

#include "store/UDatabase.h"
#include "tools/log.h"

TMyThread::~TMyThread() { Wait(); }

bool TMyThread::Start(TDatabase& db, std::function<void(const TRetentionReport&)> retained) {
  std::lock_guard<std::mutex> g(lock_);
  if (running_) return false;
  // running_ is false here, so the last pass has left its lambda; joining frees thread_, since
  // assigning over a joinable std::thread calls std::terminate.
  if (thread_.joinable()) thread_.join();  // the previous pass has ended
  running_ = true;
  try {
    thread_ = std::thread([this, &db, retained = std::move(retained)] {
      try {
        db.GetFullData();
        const TRetentionReport report = db.Retain();
        if (retained) retained(report);
      } catch (const std::exception& e) {
        oskel::Log(std::string("error in execute thread: ") + e.what());
      } catch (...) {
        oskel::Log("error in execute thread: unknown error");
      }
      running_ = false;
    });
  } catch (const std::exception& e) {
    running_ = false;
    oskel::Log(std::string("error in creat thread: ") + e.what());
    return false;
  }
  return true;
}

void TMyThread::Wait() {
  std::lock_guard<std::mutex> g(lock_);
  if (thread_.joinable()) thread_.join();
}
