// The file an exec ran, on Linux: telling whether a path or a descriptor reaches it, and naming it
// as /proc/PID/exe does.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "tools/executed_file.h"

namespace oskel {

// Whether `st` (a stat or fstat) describes the file version `file`.
bool IsExecutedFile(const struct stat& st, const RExecutedFile& file);

// The target of /proc/PID/exe ("/usr/bin/true", "/memfd:x (deleted)") while the process runs the
// file `file` (when not null); "" when the process is gone, runs another file now, or cannot be
// inspected.
std::string RunningImagePath(uint32_t pid, const RExecutedFile* file);

}  // namespace oskel
