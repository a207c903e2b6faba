/*
 * Holds the process-wide state behind the read limits. The cap and the stop flag are atomics that
 * any thread reads without a lock. The guarded store files are kept as one list per owner, under a
 * single mutex.
 */
#include "tools/file_reads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace oskel {

namespace {
std::atomic<uint64_t> g_cap{kDefaultFileReadCap};
std::atomic<bool> g_stopped{false};

struct RGuarded {
  const void* owner;
  std::vector<RFileId> files;
};
std::mutex g_guard_mu;
// The list is a function-local static, so it is built on first use.
std::vector<RGuarded>& Guarded() {
  static std::vector<RGuarded> guarded;
  return guarded;
}
}  // namespace

// A request for 0 stores 1, so the cap is never zero.
void SetFileReadCap(uint64_t bytes) { g_cap = bytes == 0 ? 1 : bytes; }
uint64_t FileReadCap() { return g_cap; }

void StopFileReads() { g_stopped = true; }
void ResumeFileReads() { g_stopped = false; }
bool FileReadsStopped() { return g_stopped; }

void GuardFiles(const void* owner, std::vector<RFileId> files) {
  std::lock_guard<std::mutex> g(g_guard_mu);
  std::vector<RGuarded>& guarded = Guarded();
  // The owner's old list is dropped first, so each call replaces it; an empty list leaves the
  // owner out entirely.
  guarded.erase(std::remove_if(guarded.begin(), guarded.end(),
                               [owner](const RGuarded& r) { return r.owner == owner; }),
                guarded.end());
  if (!files.empty()) guarded.push_back(RGuarded{owner, std::move(files)});
}

bool IsGuardedFile(const RFileId& file) {
  std::lock_guard<std::mutex> g(g_guard_mu);
  // Every owner's list is searched linearly under the lock.
  for (const RGuarded& r : Guarded()) {
    if (std::find(r.files.begin(), r.files.end(), file) != r.files.end()) return true;
  }
  return false;
}

}  // namespace oskel
