/*
 * Holds process-wide kit state: the backend choice is an atomic, while the list of own files and
 * the start-failure messages each sit behind their own mutex. Start failures are recorded from
 * within catch blocks, kept up to a cap, and handed out once each by TakeKitStartFailures.
 */
#include "filter/kit.h"

#include <atomic>
#include <exception>
#include <cctype>
#include <mutex>
#include <utility>

namespace {
std::atomic<TKitBackend> g_backend{TKitBackend::Platform};
std::mutex g_own_lock;
std::vector<std::string> g_own_files;
}  // namespace

void SetKitBackend(TKitBackend backend) { g_backend = backend; }
TKitBackend KitBackend() { return g_backend; }

void SetKitOwnFiles(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> g(g_own_lock);
  g_own_files = std::move(paths);
}
std::vector<std::string> KitOwnFiles() {
  std::lock_guard<std::mutex> g(g_own_lock);
  // Returns a copy, so the caller can use it after the lock is released.
  return g_own_files;
}

bool KitSameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Each char is cast to unsigned char because passing a negative char to std::tolower is
    // undefined; the comparison follows the current C locale.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

namespace {
std::mutex g_failures_lock;
std::vector<std::string> g_failures;
}  // namespace

void NoteKitStartFailure() {
  std::string message = "unknown error";
  try {
    // Rethrows the exception being handled, so this overload must be called inside a catch block;
    // with no active exception, `throw;` calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  NoteKitStartFailure(std::move(message));
}

void NoteKitStartFailure(std::string message) {
  std::lock_guard<std::mutex> g(g_failures_lock);
  // Messages after the sixteenth are dropped, not queued.
  if (g_failures.size() < 16) g_failures.push_back(std::move(message));  // nobody takes them in tests
}

std::vector<std::string> TakeKitStartFailures() {
  std::lock_guard<std::mutex> g(g_failures_lock);
  // Swapping in an empty list returns each message once and resets the cap.
  return std::exchange(g_failures, {});
}
