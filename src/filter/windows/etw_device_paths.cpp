/*
 * Maps NT device paths to drive paths by prefix matching against a caller-supplied device table,
 * comparing ASCII case-insensitively through KitSameTextIgnoringCase; EtwPathOnDevice adds the
 * backslash-or-end boundary, and EtwDrivePath picks the longest matching device.
 */
#include "filter/windows/etw_device_paths.h"

#include "filter/kit.h"

namespace {

bool IsDriveForm(std::string_view p) {
  // Accepts "C:" or "c:\dir" but not "C:x".
  return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         p[1] == ':' && (p.size() == 2 || p[2] == '\\');
}

}  // namespace

bool EtwPathStartsWith(std::string_view path, std::string_view prefix) {
  return path.size() >= prefix.size() &&
         KitSameTextIgnoringCase(path.substr(0, prefix.size()), prefix);
}

bool EtwPathOnDevice(std::string_view path, std::string_view device) {
  return !device.empty() && EtwPathStartsWith(path, device) &&
         (path.size() == device.size() || path[device.size()] == '\\');
}

std::optional<std::string> EtwDrivePath(const TEtwDeviceTable& table, std::string_view nt_path) {
  if (EtwPathStartsWith(nt_path, "\\??\\")) nt_path.remove_prefix(4);
  if (IsDriveForm(nt_path)) return std::string(nt_path);
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& entry : table) {
    if (!EtwPathOnDevice(nt_path, entry.first)) continue;
    // The longest device wins, so a nested device entry beats its shorter prefix.
    if (!best || entry.first.size() > best->first.size()) best = &entry;
  }
  if (!best) return std::nullopt;
  // For example, (\Device\HarddiskVolume3, C:) turns \Device\HarddiskVolume3\Windows\a.exe into
  // C:\Windows\a.exe.
  return best->second + std::string(nt_path.substr(best->first.size()));
}
