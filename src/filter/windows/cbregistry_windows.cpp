// The registry component's platform source in a core-only Windows build, which has no platform
// library (the ETW source is filter/windows/etw_registry_source.cpp): only the scripted backend.
#include "filter/cbregistry_source.h"

void StartPlatformRegistrySource(const std::shared_ptr<TcbfCBRegistry::TState>&) {
  throw ECBFilter(
      "registry source: this core-only build has no Windows registry source; registry events come "
      "only from a replayed script");
}
