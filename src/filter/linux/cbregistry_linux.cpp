// The registry component's platform source on Linux: there is no registry to watch. Kept in the
// portable core (it needs no OS header) so the component links wherever the core does.
#include "filter/cbregistry_source.h"

void StartPlatformRegistrySource(const std::shared_ptr<TcbfCBRegistry::TState>&) {
  throw ECBFilter(
      "registry source: Linux has no registry; registry events come only from a replayed script");
}
