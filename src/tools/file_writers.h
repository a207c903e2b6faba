// Whether a file is still being written: a process holds it open for writing. The enrichment pass
// asks before it describes a file, so a file is described once its writer is done
// (store/UDatabase.h, SetWriterProbe).
#pragma once

#include <string>

namespace oskel {

enum class TFileWriters {
  kNone,     // nobody holds the file open for writing, or nothing is at the path
  kBusy,     // a process holds the file open for writing (Windows: without sharing read)
  kUnknown,  // cannot tell (not a regular file, a file system without leases, no access)
};

// Linux: an exact answer from a read lease, which the kernel refuses (EAGAIN) while any process,
// this one included, has the file open for writing. The lease is taken on a read-only descriptor
// opened as for hashing (tools/content_file_linux.h) and given back at once, so a writer's open
// that comes during the probe waits for microseconds, never for the lease break time. Needs
// CAP_LEASE for files of other accounts (kUnknown without it). A writer's open during the probe
// sends this process SIGIO: the first call makes SIGIO harmless (ignored, when its disposition is
// the default, which ends the process); a handler someone else installed is kept.
// Windows: a file open by a process that does not share read refuses the hash read's own open
// (ERROR_SHARING_VIOLATION): kBusy. A writer that shares read cannot be told without making its
// own opens fail, so it reads as kNone.
// A build without a platform layer answers kUnknown. Never throws, never blocks.
TFileWriters ProbeFileWriters(const std::string& path);

}  // namespace oskel
