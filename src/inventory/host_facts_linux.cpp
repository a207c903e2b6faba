// The host facts of a Linux machine: /proc, /sys, os-release, statvfs, the package database.
#include <langinfo.h>
#include <locale.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "inventory/facts_linux.h"

namespace oskel::inventory {

namespace {

constexpr const char* kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};

bool Is64BitMachine(const std::string& machine) {
  return machine.find("64") != std::string::npos || machine == "s390x";
}

// The drive of the system's Windows form ("C:") is the root file system; other paths are used as
// they are when absolute.
std::string DiskPath(const std::string& disk) {
  if (disk == "C:" || disk == "c:" || disk == "C:\\" || disk == "c:\\") return "/";
  if (!disk.empty() && disk[0] == '/') return disk;
  return "";
}

class TLinuxHostFacts : public THostFacts {
 public:
  std::string ComputerName() override {
    char name[257] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
  }

  bool Adapters(std::vector<RAdapter>* out) override { return ListAdapters(out); }

  std::string ProbeLocalAddress(const std::string& host, int port, int timeout_ms) override {
    return TcpProbeLocalAddress(host, port, timeout_ms);
  }

  std::string RoutedLocalAddress(const std::string& host, int port) override {
    return UdpRouteLocalAddress(host, port);
  }

  std::optional<RMemory> Memory() override {
    std::optional<std::string> text = ReadTextFile("/proc/meminfo", 1 << 20);
    return text ? ParseMeminfo(*text) : std::nullopt;
  }

  std::optional<ROsVersion> OsVersion() override {
    utsname u{};
    if (uname(&u) != 0) return std::nullopt;
    ROsVersion v;
    if (!ParseKernelRelease(u.release, &v.major, &v.minor, &v.build)) return std::nullopt;
    v.is64 = Is64BitMachine(u.machine);
    v.product = "Linux";  // what os-release(5) says to assume when the file says nothing
    for (const char* file : kOsReleaseFiles) {
      std::optional<std::string> text = ReadTextFile(file, 1 << 16);
      if (!text) continue;
      if (std::optional<std::string> pretty = OsReleaseValue(*text, "PRETTY_NAME")) {
        v.product = *pretty;
      }
      break;
    }
    return v;
  }

  std::optional<std::string> CpuName() override {
    std::optional<std::string> text = ReadTextFile("/proc/cpuinfo", 4 << 20);
    return text ? CpuinfoValue(*text, "model name") : std::nullopt;
  }

  std::optional<long> CpuMHz() override {
    if (std::optional<std::string> text = ReadTextFile("/proc/cpuinfo", 4 << 20)) {
      if (std::optional<std::string> mhz = CpuinfoValue(*text, "cpu MHz")) {
        char* end = nullptr;
        const double v = std::strtod(mhz->c_str(), &end);
        if (end != mhz->c_str() && v > 0) return std::lround(v);
      }
    }
    // Machines whose cpuinfo names no speed (most ARM systems) publish the cpufreq limits.
    if (std::optional<std::string> khz =
            ReadTextFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", 64)) {
      const long v = std::strtol(khz->c_str(), nullptr, 10);
      if (v > 0) return (v + 500) / 1000;
    }
    return std::nullopt;
  }

  std::vector<std::string> Software() override { return InstalledPackages(); }

  std::vector<std::string> HotFixes() override { return {}; }

  bool DiskSpace(const std::string& disk, std::uint64_t* free_bytes,
                 std::uint64_t* total_bytes) override {
    const std::string path = DiskPath(disk);
    struct statvfs s {};
    if (path.empty() || statvfs(path.c_str(), &s) != 0) return false;
    *free_bytes = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    *total_bytes = static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize;
    return true;
  }

  std::optional<std::uint32_t> VolumeSerial(const std::string& disk) override {
    const std::string path = DiskPath(disk);
    struct statvfs s {};
    if (path.empty() || statvfs(path.c_str(), &s) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(s.f_fsid);
  }

  RNumberFormat NumberFormat() override {
    // The environment's numeric locale, read without changing the process's own (setlocale would
    // change how every thread prints numbers).
    RNumberFormat f;
    locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return f;
    const std::string decimal = nl_langinfo_l(RADIXCHAR, loc);
    const std::string thousands = nl_langinfo_l(THOUSEP, loc);
    freelocale(loc);
    if (!decimal.empty()) f.decimal = decimal;
    // The C and POSIX locales name no thousands separator; they read as English (",").
    if (!thousands.empty()) f.thousands = thousands;
    return f;
  }
};

}  // namespace

}  // namespace oskel::inventory

std::shared_ptr<THostFacts> PlatformHostFacts() {
  static std::shared_ptr<THostFacts> facts = std::make_shared<oskel::inventory::TLinuxHostFacts>();
  return facts;
}
