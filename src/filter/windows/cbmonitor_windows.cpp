// A build of the portable core alone has no file-system event source (the Windows one is
// etw_file_source.cpp, in the platform library). The component then runs on the scripted backend
// only.
#include "filter/cbmonitor_source.h"

std::unique_ptr<TFileSource> StartPlatformFileSource(TcbfCBMonitor::TState*, int64_t) {
  throw ECBFilter(
      "file filter: this build has no file-system event source (use the scripted "
      "backend)");
}
