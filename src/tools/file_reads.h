// How far the sensor reads a file's content to describe it (hashes, MIME type): process-wide
// limits that every such read obeys, on every thread.
//
// - A cap: a file larger than FileReadCap() bytes is not read at all (its digests take their
//   failure values), so one huge file cannot hold a pass or a kit thread for minutes.
// - A stop: StopFileReads(), called from any thread when the sensor stops, ends every read in
//   progress before its next chunk and makes every later one fail at once, so a stop never waits
//   for a file to be read to its end.
// - Files never opened: the open database's own files. POSIX record locks belong to the process
//   and go with the first close of any descriptor of the file, so describing the database, its
//   -wal or its -shm (written by another program, they are events like any file) would drop the
//   store's locks; another connection could then reset the -shm the store has mapped.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/fs.h"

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

// The files of one open store, by `owner` (any address that names it): replaces what that owner
// guarded before; an empty list ends the guard.
void GuardFiles(const void* owner, std::vector<RFileId> files);
// Whether the file (device, inode) belongs to an open store and must not be opened here.
bool IsGuardedFile(const RFileId& file);

}  // namespace oskel
