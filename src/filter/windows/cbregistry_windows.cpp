// The registry component's platform source on Windows. Until the kernel source lands, the
// component starts only on the scripted backend.
#include "filter/cbregistry_source.h"

void StartPlatformRegistrySource(const std::shared_ptr<TcbfCBRegistry::TState>&) {
  throw ECBFilter(
      "registry source: this build has no Windows registry source yet; registry events come only "
      "from a replayed script");
}
