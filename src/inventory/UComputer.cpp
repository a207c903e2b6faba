// The host record's owner and the machine facts gathered at start.
#include "inventory/UComputer.h"

#include "inventory/facts_format.h"
#include "json/json_text.h"
#include "tools/Utools.h"

// The process's host record; null until a TComputer is assigned to it.
TComputer* mComputer = nullptr;

using oskel::inventory::ShortField;

// A null `facts` falls back to DefaultHostFacts(), so every getter below can dereference facts_
// without a check.
TComputer::TComputer(std::string collector_url, std::shared_ptr<THostFacts> facts)
    : collector_url_(std::move(collector_url)),
      facts_(facts ? std::move(facts) : DefaultHostFacts()) {}

void TComputer::getFullInfo() {
  // Steps run in this order and share one try: an exception in any step leaves every later field
  // with its old value.
  try {
    mComInfo.Computername = ShortField(getComname());
    mComInfo.osDisk = ShortField(Ttools::GetSpecialFolderPath(36));
    getIpMac();
    mComInfo.verOS = ShortField(Ttools::stripSpecialChar(getVerOS()));
    // ram and cpu are stored as quoted JSON string literals, and the limit is applied to the
    // quoted text. DescribeHost unquotes them for display.
    mComInfo.ram = ShortField(oskel::json::Quote(getRam()));
    mComInfo.cpu = ShortField(oskel::json::Quote(getCpu()));
    // software and hot_fix are not passed through ShortField; they have no length limit.
    mComInfo.software = getSoftware();
    mComInfo.free_drive = ShortField(getSizeDisk("C:"));
    mComInfo.total_Ram = ShortField(getTotalRam());
    mComInfo.hot_fix = getHotFixID();
  } catch (...) {
    // The inventory is informative: an error ends the pass quietly, what was stored stays.
  }
}

std::string TComputer::getComname() { return facts_->ComputerName(); }

std::string TComputer::getVerOS() {
  std::optional<ROsVersion> v = facts_->OsVersion();
  // When no version can be read, the fixed text "Windows XP" is stored instead of "".
  return v ? oskel::inventory::OsVersionText(*v) : "Windows XP";
}

std::string TComputer::getRam() {
  std::optional<RMemory> m = facts_->Memory();
  if (!m) return "";
  // The total comes from a second Memory() read through getTotalRam, so the load and the total can
  // come from two different readings.
  return oskel::inventory::RamText(m->load_percent, getTotalRam());
}

std::string TComputer::getTotalRam() {
  std::optional<RMemory> m = facts_->Memory();
  if (!m) return "";
  return oskel::inventory::FormatGiB(m->total_bytes, facts_->NumberFormat());
}

std::string TComputer::getCpu() {
  std::string out;
  // A name "X" at 2400 MHz gives "Name: X, CPU Speed is 2400MHz". With no speed the text ends in
  // ", ", and with no name it starts at "CPU".
  if (std::optional<std::string> name = facts_->CpuName()) out = "Name: " + *name + ", ";
  if (std::optional<long> mhz = facts_->CpuMHz()) {
    out += "CPU Speed is " + std::to_string(*mhz) + "MHz";
  }
  return out;
}

std::string TComputer::getSoftware() { return oskel::inventory::SoftwareArray(facts_->Software()); }

std::string TComputer::getSizeDisk(const std::string& disk) {
  std::uint64_t free_bytes = 0, total_bytes = 0;
  if (!facts_->DiskSpace(disk, &free_bytes, &total_bytes)) return "";
  return oskel::inventory::SizeDiskText(free_bytes, total_bytes);
}

std::string TComputer::getHotFixID() { return oskel::inventory::HotFixText(facts_->HotFixes()); }

std::string TComputer::getserialDisk(const std::string& disk) {
  std::optional<std::uint32_t> serial = facts_->VolumeSerial(disk);
  return serial ? std::to_string(*serial) : "";
}

std::string TComputer::getCurrUserName() { return Ttools::GetCurrentUserName(); }
