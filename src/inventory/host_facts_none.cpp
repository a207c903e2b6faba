// The host facts of a build without a platform layer (the portable core on its own): nothing is
// known, so every getter returns its failure value.
#include "inventory/host_facts.h"

namespace {

class TNoHostFacts : public THostFacts {
 public:
  std::string ComputerName() override { return ""; }
  bool Adapters(std::vector<RAdapter>*) override { return false; }
  std::string ProbeLocalAddress(const std::string&, int, int) override { return ""; }
  std::string RoutedLocalAddress(const std::string&, int) override { return ""; }
  std::optional<RMemory> Memory() override { return std::nullopt; }
  std::optional<ROsVersion> OsVersion() override { return std::nullopt; }
  std::optional<std::string> CpuName() override { return std::nullopt; }
  std::optional<long> CpuMHz() override { return std::nullopt; }
  std::vector<std::string> Software() override { return {}; }
  std::vector<std::string> HotFixes() override { return {}; }
  bool DiskSpace(const std::string&, std::uint64_t*, std::uint64_t*) override { return false; }
  std::optional<std::uint32_t> VolumeSerial(const std::string&) override { return std::nullopt; }
  RNumberFormat NumberFormat() override { return {}; }
};

}  // namespace

std::shared_ptr<THostFacts> PlatformHostFacts() {
  static std::shared_ptr<THostFacts> facts = std::make_shared<TNoHostFacts>();
  return facts;
}
