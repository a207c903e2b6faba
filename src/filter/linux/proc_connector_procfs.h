// What the Linux process source reads from /proc: the facts of a process that has just started an
// image, and the list of live processes.
#pragma once

#include <cstdint>
#include <vector>

#include "filter/cbprocess_source.h"

// The image path (/proc/PID/exe), the command line (/proc/PID/cmdline, arguments joined by single
// spaces), the parent and the real uid (PPid and Uid of /proc/PID/status), read at once. A fact the
// process took with it when it ended is marked unknown.
RExecFacts ReadExecFacts(uint32_t pid);

// Every process with a readable image, with its parent and real uid. Kernel threads (no image) are
// left out.
std::vector<RLiveProcess> ListLiveProcesses();
