#include <vector>

#include "inventory/facts_windows.h"
#include "tools/windows.h"

namespace oskel::inventory {

namespace {

constexpr const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// 32-bit programs of a 64-bit host register their entries here (machine-wide only: a user's
// hive is not redirected).
constexpr const wchar_t kUninstallKey32[] =
    L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// A string value of either kind. RRF_RT_REG_EXPAND_SZ is refused (ERROR_INVALID_PARAMETER)
// unless RRF_NOEXPAND goes with it; without it, RRF_RT_REG_SZ also takes an expandable string,
// expanded, which is the value a reader of the inventory wants.
constexpr DWORD kAnyString = RRF_RT_REG_SZ;

// Reading is all the inventory does: the keys open read-only.
win::TRegKey OpenRead(HKEY root, const std::wstring& key) {
  win::TRegKey k;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, k.put()) != ERROR_SUCCESS) k.reset();
  return k;
}

std::optional<std::string> StringValue(HKEY key, const wchar_t* value) {
  DWORD bytes = 0;
  if (::RegGetValueW(key, nullptr, value, kAnyString, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The value can grow between the two calls: retry a few times with the new size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1);
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    const LSTATUS rc =
        ::RegGetValueW(key, nullptr, value, kAnyString, nullptr, buf.data(), &size);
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

namespace {

// The names of a key's subkeys, in the order the registry lists them.
std::vector<std::wstring> SubkeyNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t sub[256];  // registry key names are at most 255 characters
    DWORD len = 256;
    const LSTATUS rc = ::RegEnumKeyExW(key, i, sub, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;  // a name that changed under us: skip it, keep going
    names.emplace_back(sub, len);
  }
  return names;
}

// The display names of the entries under `root`\`key`, in registry order.
void AddDisplayNames(HKEY root, const std::wstring& key, std::vector<std::string>* names) {
  win::TRegKey list = OpenRead(root, key);
  if (!list) return;
  for (const std::wstring& sub : SubkeyNames(list.get())) {
    win::TRegKey entry = OpenRead(list.get(), sub);
    if (!entry) continue;
    std::optional<std::string> name = StringValue(entry.get(), L"DisplayName");
    if (name && !name->empty()) names->push_back(std::move(*name));
  }
}

bool EndsWith(const std::wstring& s, std::wstring_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::vector<std::string> UninstallDisplayNames() {
  std::vector<std::string> names;
  AddDisplayNames(HKEY_LOCAL_MACHINE, kUninstallKey, &names);
  AddDisplayNames(HKEY_LOCAL_MACHINE, kUninstallKey32, &names);
  // Programs installed for one user only are in that user's hive. The service's own account sees
  // every loaded hive under HKEY_USERS; each user's "<SID>_Classes" hive holds no such key.
  win::TRegKey users = OpenRead(HKEY_USERS, L"");
  if (users) {
    for (const std::wstring& sid : SubkeyNames(users.get())) {
      if (EndsWith(sid, L"_Classes")) continue;
      AddDisplayNames(users.get(), sid + L"\\" + kUninstallKey, &names);
    }
  }
  return names;
}

}  // namespace oskel::inventory
