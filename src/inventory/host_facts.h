// The host facts seam: what the inventory asks of the operating system. Each platform implements
// THostFacts once (host_facts_linux.cpp, later host_facts_windows.cpp); the inventory's rules (the
// adapter filters, the fallback MAC, the formats, the 255-character rule) live in the core above
// it and are tested with fake sources.
//
// Every call may run on any thread, never throws, and reports a fact it cannot read by its result
// (false, std::nullopt, an empty text or list).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One network adapter as the platform lists it (the counterpart of one
// Win32_NetworkAdapterConfiguration object).
struct RAdapter {
  std::string Description;
  // "00:1A:2B:3C:4D:5E" as the platform writes it; std::nullopt when the adapter has no
  // link-layer address.
  std::optional<std::string> MACAddress;
  // The adapter's addresses, IPv4 first; empty when it holds none.
  std::vector<std::string> IPAddress;
  bool IPEnabled = false;
};

// Memory status: total physical memory and the share in use, 0..100.
struct RMemory {
  std::uint64_t total_bytes = 0;
  int load_percent = 0;
};

// What the operating system description is built from.
struct ROsVersion {
  std::string product;   // "Windows 10", "Debian GNU/Linux 12 (bookworm)"
  int service_pack = 0;  // 0: none
  int major = 0, minor = 0, build = 0;
  bool is64 = true;
};

// The number separators of the locale the service runs under (UTF-8 texts).
struct RNumberFormat {
  std::string decimal = ".";
  std::string thousands = ",";
};

class THostFacts {
 public:
  virtual ~THostFacts() = default;

  // The computer's name; "" when it cannot be read.
  virtual std::string ComputerName() = 0;
  // Every adapter in the platform's order. false when the list cannot be produced at all.
  virtual bool Adapters(std::vector<RAdapter>* out) = 0;
  // The local IPv4 address of a TCP connection to `host`:`port` (IPv4 only), opened and closed
  // again without sending anything; "" when the name does not resolve, the connection is refused
  // or does not open within `timeout_ms`.
  virtual std::string ProbeLocalAddress(const std::string& host, int port, int timeout_ms) = 0;
  // The local IPv4 address the routing table picks for `host` (nothing is sent); "" when the name
  // does not resolve or no route exists.
  virtual std::string RoutedLocalAddress(const std::string& host, int port) = 0;

  virtual std::optional<RMemory> Memory() = 0;
  virtual std::optional<ROsVersion> OsVersion() = 0;
  // Processor name and speed; each std::nullopt when unknown.
  virtual std::optional<std::string> CpuName() = 0;
  virtual std::optional<long> CpuMHz() = 0;
  // Names of the installed programs, in the platform's order (duplicates kept). A source that
  // fails part-way returns what it read.
  virtual std::vector<std::string> Software() = 0;
  // Identifiers of the installed updates.
  virtual std::vector<std::string> HotFixes() = 0;
  // Bytes free for the service's account and total bytes of `disk` ("C:" is the system disk).
  virtual bool DiskSpace(const std::string& disk, std::uint64_t* free_bytes,
                         std::uint64_t* total_bytes) = 0;
  // The volume serial number of `disk`.
  virtual std::optional<std::uint32_t> VolumeSerial(const std::string& disk) = 0;
  virtual RNumberFormat NumberFormat() = 0;
};

// The platform's source (one per platform file; the core-only build has one that knows nothing).
std::shared_ptr<THostFacts> PlatformHostFacts();

// The source that TComputer objects created from now on use: the one set by SetDefaultHostFacts,
// else PlatformHostFacts(). Tests set a fake before the service creates mComputer.
std::shared_ptr<THostFacts> DefaultHostFacts();
// nullptr restores the platform's source.
void SetDefaultHostFacts(std::shared_ptr<THostFacts> facts);
