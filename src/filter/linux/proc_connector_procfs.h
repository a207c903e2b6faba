// What the Linux process source reads from /proc: the facts of a process that has just started an
// image, and the list of live processes.
#pragma once

#include <cstdint>
#include <vector>

#include "filter/cbprocess_source.h"

// The image path (/proc/PID/exe) and the identity of that file (File), the command line
// (/proc/PID/cmdline, procfs::JoinCommandLine), the parent and the real uid (PPid and Uid of
// /proc/PID/status), read at once. A fact the process took with it when it ended is marked
// unknown. What /proc shows is the process's state now: when it has already run another exec, the
// facts are that exec's (the caller cannot tell unless it sees that exec's message).
RExecFacts ReadExecFacts(uint32_t pid);

// Every process with a readable image, with its parent and real uid. Kernel threads (no image) are
// left out.
std::vector<RLiveProcess> ListLiveProcesses();
