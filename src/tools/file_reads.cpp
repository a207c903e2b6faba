#include "tools/file_reads.h"

#include <atomic>

namespace oskel {

namespace {
std::atomic<uint64_t> g_cap{kDefaultFileReadCap};
std::atomic<bool> g_stopped{false};
}  // namespace

void SetFileReadCap(uint64_t bytes) { g_cap = bytes == 0 ? 1 : bytes; }
uint64_t FileReadCap() { return g_cap; }

void StopFileReads() { g_stopped = true; }
void ResumeFileReads() { g_stopped = false; }
bool FileReadsStopped() { return g_stopped; }

}  // namespace oskel
