// How far the sensor reads a file's content to describe it (hashes, MIME type): process-wide
// limits that every such read obeys, on every thread.
//
// - A cap: a file larger than FileReadCap() bytes is not read at all (its digests take their
//   failure values), so one huge file cannot hold a pass or a kit thread for minutes.
// - A stop: StopFileReads(), called from any thread when the sensor stops, ends every read in
//   progress before its next chunk and makes every later one fail at once, so a stop never waits
//   for a file to be read to its end.
#pragma once

#include <cstdint>

namespace oskel {

// 256 MiB: the three digests of that many bytes take about a second on one core.
inline constexpr uint64_t kDefaultFileReadCap = 256ull << 20;

// Sets the cap in bytes (at least 1); set once at start, before any thread reads.
void SetFileReadCap(uint64_t bytes);
uint64_t FileReadCap();

// A stop of the sensor: reads in progress end before their next chunk, later ones at once.
void StopFileReads();
// Reads work again (a new start of the service in the same process).
void ResumeFileReads();
bool FileReadsStopped();

}  // namespace oskel
