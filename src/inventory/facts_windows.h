// The pieces of the Windows host facts source (host_facts_windows.cpp), one file each besides the
// WMI walker (wmi_windows.h): the registry readers and the Winsock address probes. None throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "inventory/host_facts.h"

namespace oskel::inventory {

// --- registry (registry_windows.cpp) ---

// A string value of an HKEY_LOCAL_MACHINE key, read-only, UTF-8; std::nullopt when the key or
// the value is missing or not a string.
std::optional<std::string> MachineString(const wchar_t* key, const wchar_t* value);
// A DWORD value of an HKEY_LOCAL_MACHINE key.
std::optional<unsigned long> MachineDword(const wchar_t* key, const wchar_t* value);
// The display names of the Uninstall entries: the native key first, then the 32-bit programs of
// a 64-bit system (WOW6432Node), each in registry order; entries without a name are left out.
std::vector<std::string> UninstallDisplayNames();

// --- network (probe_windows.cpp) ---

std::string TcpProbeLocalAddressWin(const std::string& host, int port, int timeout_ms);
std::string UdpRouteLocalAddressWin(const std::string& host, int port);

}  // namespace oskel::inventory
