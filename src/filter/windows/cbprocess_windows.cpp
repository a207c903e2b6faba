// The process component of a core-only build, which has no kernel process source: only the
// scripted backend feeds it. The real sources are filter/linux/proc_connector.cpp and
// filter/windows/etw_process_source.cpp.
#if defined(_WIN32)
#include <process.h>
#define OSKEL_GETPID _getpid
#else
#include <unistd.h>
#define OSKEL_GETPID getpid
#endif

#include "filter/cbprocess_source.h"

uint32_t KitCurrentProcessId() { return static_cast<uint32_t>(OSKEL_GETPID()); }

std::unique_ptr<TProcessSource> StartPlatformProcessSource(
    const std::shared_ptr<TcbfCBProcess::TState>&, int32_t) {
  throw ECBFilter(
      "process source: this build has no kernel process source; only the scripted backend can "
      "feed the process component");
}
