#include "monitors/registry/URegistry.h"

// Placeholder until the registry monitor lands.
TRegistry* mRegistry = nullptr;
TRegistry::TRegistry(TDatabase& store) : store_(store) {}
TRegistry::~TRegistry() = default;
void TRegistry::startfilter() {}
