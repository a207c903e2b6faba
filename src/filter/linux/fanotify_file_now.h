// What the fanotify source reads of a file to place a write sequence (fanotify_sequences.h).
#pragma once

#include <string>

#include "filter/linux/fanotify_sequences.h"

namespace oskel::fanotify {

// Reads the regular file at `path` now (without following a final symbolic link and without
// touching its access time): size, modification time and the digest of the edges of its first
// `prefix` bytes (all of it when `prefix` < 0; no digest when it is shorter). false when it is
// not a regular file (nothing else is opened) or cannot be read.
bool ReadFileNow(const std::string& path, int64_t prefix, RFileNow* now);

// The time now on the clock that file modification times use, ns since the epoch.
int64_t RealTimeNs();

}  // namespace oskel::fanotify
