// The service's registry monitor: host facts from Ttools. Apart from the rest of the monitor so
// that code built without the platform layers (the portable tests) never needs them.
#include "monitors/registry/URegistry.h"
#include "tools/Utools.h"

TRegistryFacts SystemRegistryFacts() {
  TRegistryFacts facts;
  facts.FullyQualifiedDomainName = [] { return Ttools::GetFullyQualifiedDomainName(); };
  facts.LocalHostName = [] { return Ttools::GetLocalHostName(); };
  facts.CurrentUserName = [] { return Ttools::GetCurrentUserName(); };
  facts.clock = oskel::SystemClock();
  return facts;
}

TRegistry::TRegistry(TDatabase& store) : TRegistry(store, SystemRegistryFacts()) {}
