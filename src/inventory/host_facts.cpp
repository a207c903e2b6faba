/*
 * Picks the host facts source: a source set by SetDefaultHostFacts, guarded by one mutex, wins
 * over PlatformHostFacts() until nullptr clears it.
 */
#include "inventory/host_facts.h"

#include <mutex>

namespace {

std::mutex g_lock;
std::shared_ptr<THostFacts> g_override;

}  // namespace

std::shared_ptr<THostFacts> DefaultHostFacts() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_override) return g_override;
  }
  return PlatformHostFacts();
}

void SetDefaultHostFacts(std::shared_ptr<THostFacts> facts) {
  std::lock_guard<std::mutex> g(g_lock);
  g_override = std::move(facts);
}
