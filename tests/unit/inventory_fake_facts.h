// A host facts source whose every answer the test sets, and which records what it was asked.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "inventory/host_facts.h"

namespace oskel::test {

inline RAdapter Adapter(std::string description, std::optional<std::string> mac,
                        std::vector<std::string> ips, bool ip_enabled = true) {
  RAdapter a;
  a.Description = std::move(description);
  a.MACAddress = std::move(mac);
  a.IPAddress = std::move(ips);
  a.IPEnabled = ip_enabled;
  return a;
}

class TFakeHostFacts : public THostFacts {
 public:
  std::string ComputerName() override { return computer_name; }
  bool Adapters(std::vector<RAdapter>* out) override {
    ++adapter_calls;
    if (!adapters_ok) return false;
    *out = adapters;
    return true;
  }
  std::string ProbeLocalAddress(const std::string& host, int port, int timeout_ms) override {
    probes.push_back({host, port});
    probe_timeout_ms = timeout_ms;
    auto it = open_ports.find({host, port});
    return it == open_ports.end() ? "" : it->second;
  }
  std::string RoutedLocalAddress(const std::string& host, int) override {
    routes.push_back(host);
    auto it = routed.find(host);
    return it == routed.end() ? "" : it->second;
  }
  std::optional<RMemory> Memory() override { return memory; }
  std::optional<ROsVersion> OsVersion() override { return os; }
  std::optional<std::string> CpuName() override { return cpu_name; }
  std::optional<long> CpuMHz() override { return cpu_mhz; }
  std::vector<std::string> Software() override { return software; }
  std::vector<std::string> HotFixes() override { return hot_fixes; }
  bool DiskSpace(const std::string& disk, std::uint64_t* free_bytes,
                 std::uint64_t* total_bytes) override {
    disks_asked.push_back(disk);
    if (!disk_ok) return false;
    *free_bytes = disk_free;
    *total_bytes = disk_total;
    return true;
  }
  std::optional<std::uint32_t> VolumeSerial(const std::string&) override { return serial; }
  RNumberFormat NumberFormat() override { return number_format; }

  std::string computer_name = "WS-01";
  bool adapters_ok = true;
  std::vector<RAdapter> adapters;
  // (host, port) -> the local address a TCP connection there gets; absent: refused.
  std::map<std::pair<std::string, int>, std::string> open_ports;
  // host -> the local address routing picks; absent: no route.
  std::map<std::string, std::string> routed;
  std::optional<RMemory> memory;
  std::optional<ROsVersion> os;
  std::optional<std::string> cpu_name;
  std::optional<long> cpu_mhz;
  std::vector<std::string> software, hot_fixes;
  bool disk_ok = true;
  std::uint64_t disk_free = 0, disk_total = 0;
  std::optional<std::uint32_t> serial;
  RNumberFormat number_format;

  int adapter_calls = 0;
  std::vector<std::pair<std::string, int>> probes;
  std::vector<std::string> routes, disks_asked;
  int probe_timeout_ms = 0;
};

}  // namespace oskel::test
