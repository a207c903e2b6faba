#include <vector>

#include "inventory/facts_windows.h"
#include "tools/windows.h"

namespace oskel::inventory {

namespace {

constexpr const wchar_t* kUninstallKeys[] = {
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};

// Reading is all the inventory does: the keys open read-only.
win::TRegKey OpenRead(HKEY root, const std::wstring& key) {
  win::TRegKey k;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, k.put()) != ERROR_SUCCESS) k.reset();
  return k;
}

std::optional<std::string> StringValue(HKEY key, const wchar_t* value) {
  DWORD bytes = 0;
  if (::RegGetValueW(key, nullptr, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The value can grow between the two calls: retry a few times with the new size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1);
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    const LSTATUS rc = ::RegGetValueW(key, nullptr, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                                      nullptr, buf.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      bytes = size;
      continue;
    }
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return win::WideToUtf8(buf.data());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MachineString(const wchar_t* key, const wchar_t* value) {
  win::TRegKey k = OpenRead(HKEY_LOCAL_MACHINE, key);
  if (!k) return std::nullopt;
  return StringValue(k.get(), value);
}

std::optional<unsigned long> MachineDword(const wchar_t* key, const wchar_t* value) {
  DWORD v = 0;
  DWORD size = sizeof v;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_DWORD, nullptr, &v, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return v;
}

std::vector<std::string> UninstallDisplayNames() {
  std::vector<std::string> names;
  for (const wchar_t* root : kUninstallKeys) {
    win::TRegKey key = OpenRead(HKEY_LOCAL_MACHINE, root);
    if (!key) continue;
    for (DWORD i = 0;; ++i) {
      wchar_t sub[256];  // registry key names are at most 255 characters
      DWORD len = 256;
      const LSTATUS rc =
          ::RegEnumKeyExW(key.get(), i, sub, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) continue;  // a name that changed under us: skip it, keep going
      win::TRegKey entry = OpenRead(key.get(), std::wstring(sub, len));
      if (!entry) continue;
      std::optional<std::string> name = StringValue(entry.get(), L"DisplayName");
      if (name && !name->empty()) names.push_back(std::move(*name));
    }
  }
  return names;
}

}  // namespace oskel::inventory
