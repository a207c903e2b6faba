// The pieces of the Linux host facts source (host_facts_linux.cpp), one file each: the readers of
// the kernel's and the package manager's text files, the adapter list and the address probes.
// Linux only; none of these throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/host_facts.h"

namespace oskel::inventory {

// --- text formats (proc_text_linux.cpp) ---

// MemTotal and the share in use from /proc/meminfo text: (MemTotal - MemAvailable) / MemTotal,
// rounded; without MemAvailable (kernels before 3.14) MemFree + Buffers + Cached is available.
std::optional<RMemory> ParseMeminfo(std::string_view text);
// The value of the first "key<tabs> : value" line of /proc/cpuinfo text.
std::optional<std::string> CpuinfoValue(std::string_view text, std::string_view key);
// The value of KEY in os-release text, quotes and shell escapes removed.
std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key);
// Major, minor and patch of a kernel release such as "6.1.0-18-amd64" (a missing patch is 0).
bool ParseKernelRelease(std::string_view release, int* major, int* minor, int* patch);
// Names of the packages that /var/lib/dpkg/status text marks "installed", in file order.
std::vector<std::string> InstalledDpkgPackages(std::string_view status_text);
// The whole file, at most `max_bytes`; std::nullopt when it cannot be read.
std::optional<std::string> ReadTextFile(const std::string& path, std::size_t max_bytes = 64 << 20);

// --- software (software_linux.cpp) ---

// The lines that `program` (an absolute path, run directly with `args`, no shell) writes to its
// standard output within `timeout_ms` (the program is killed after it); empty lines dropped.
// std::nullopt when it cannot be started or does not exit with 0.
std::optional<std::vector<std::string>> ProgramOutputLines(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           int timeout_ms);
// Installed packages: dpkg's status file when it exists, else the rpm database through rpm.
std::vector<std::string> InstalledPackages();

// --- network (adapters_linux.cpp, probe_linux.cpp) ---

// Every interface in index order: description = the interface name, with " Virtual" for devices
// under /sys/devices/virtual and " Loopback" for loopback; MAC = the 6-byte link-layer address in
// upper case with ':' (none for other address kinds); addresses IPv4 first; IPEnabled = up with
// an IPv4 address.
bool ListAdapters(std::vector<RAdapter>* out);
std::string TcpProbeLocalAddress(const std::string& host, int port, int timeout_ms);
std::string UdpRouteLocalAddress(const std::string& host, int port);

}  // namespace oskel::inventory
