// The Windows file-system event source is not built yet; the portable core on its own has none
// either. The component then runs on the scripted backend only.
#include "filter/cbmonitor_source.h"

std::unique_ptr<TFileSource> StartPlatformFileSource(TcbfCBMonitor::TState*, int64_t) {
  throw ECBFilter(
      "file filter: this build has no file-system event source (use the scripted "
      "backend)");
}
