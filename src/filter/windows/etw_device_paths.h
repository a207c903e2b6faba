// Kernel device paths (\Device\HarddiskVolume3\Windows\notepad.exe), as ETW events name files
// and images, turned into drive paths (C:\Windows\notepad.exe) by a table of the system's
// drives. Portable: the table is given (on Windows, QueryDosDeviceW builds it), so the mapping is
// tested everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// (kernel device, drive) pairs such as ("\Device\HarddiskVolume3", "C:").
using TEtwDeviceTable = std::vector<std::pair<std::string, std::string>>;

// Whether `path` starts with `prefix`, ASCII case ignored.
bool EtwPathStartsWith(std::string_view path, std::string_view prefix);
// Whether `path` lies on `device`: the device prefixes it up to a backslash or the end
// (\Device\HarddiskVolume1 does not take \Device\HarddiskVolume10\x).
bool EtwPathOnDevice(std::string_view path, std::string_view device);

// The drive form of `nt_path` by `table`: the longest device it lies on, replaced by its drive. A
// "\??\" prefix is dropped; a path already in drive form is kept. nullopt when no device matches.
std::optional<std::string> EtwDrivePath(const TEtwDeviceTable& table, std::string_view nt_path);
