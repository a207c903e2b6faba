// TFileHelp on Windows: the security, shell, file and version-resource interfaces. Each operation
// reports a failure by its result; only running out of memory escapes.
#include "tools/windows.h"
// clang-format off
#include <aclapi.h>
#include <shellapi.h>
#include <winver.h>
// clang-format on

#include <cstdio>
#include <new>
#include <vector>

#include "monitors/file/UFileHelp.h"
#include "monitors/file/file_help_guard.h"

namespace {

// Domain and account names are read into buffers of this many characters each.
constexpr DWORD kAccountChars = 256;

// "DOMAIN\name" of `sid` on the local computer; "" when the SID does not resolve (a deleted
// account must not show as its SID text).
std::string AccountOfSid(PSID sid) {
  if (sid == nullptr) return "";
  wchar_t name[kAccountChars] = {};
  wchar_t domain[kAccountChars] = {};
  DWORD name_len = kAccountChars, domain_len = kAccountChars;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) return "";
  return oskel::win::WideToUtf8(domain) + "\\" + oskel::win::WideToUtf8(name);
}

std::wstring WidePath(const std::string& path) { return oskel::win::Utf8ToWide(path); }

// The locale's date and time separators (the user default locale: the service's account).
oskel::file::RTimeSeparators LocaleSeparators() {
  oskel::file::RTimeSeparators sep;
  wchar_t buf[8] = {};
  if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDATE, buf, 8) > 1) {
    const std::string s = oskel::win::WideToUtf8(buf);
    if (s.size() == 1) sep.date = s[0];
  }
  if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STIME, buf, 8) > 1) {
    const std::string s = oskel::win::WideToUtf8(buf);
    if (s.size() == 1) sep.time = s[0];
  }
  return sep;
}

// A file time (UTC) as local calendar fields; false when a conversion fails.
bool SNL_FileTime2DateTime(const FILETIME& utc, oskel::LocalTm* out) {
  FILETIME local;
  SYSTEMTIME st;
  if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToSystemTime(&local, &st)) {
    return false;
  }
  *out = {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
  return true;
}

struct TFindTraits {
  using Value = HANDLE;
  static Value Empty() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Value v) { return v != INVALID_HANDLE_VALUE && v != nullptr; }
  static void Close(Value v) { ::FindClose(v); }
};
using TFindHandle = oskel::win::TOwned<TFindTraits>;

}  // namespace

std::string TFileHelp::GetFileOwner(const std::string& FileName) {
  return Guarded([&] {
    const std::wstring path = WidePath(FileName);
    DWORD needed = 0;
    if (!::GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, nullptr, 0, &needed) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return std::string();
    }
    if (needed == 0) return std::string();
    std::vector<unsigned char> sd(needed);
    if (!::GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, sd.data(), needed, &needed)) {
      return std::string();
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted)) return std::string();
    return AccountOfSid(owner);
  });
}

std::string TFileHelp::GetFileGroupOwner(const std::string& FileName) {
  return Guarded([&] {
    std::wstring path = WidePath(FileName);
    PSID group = nullptr;
    oskel::win::TLocalPtr<void> sd;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr,
                                &group, nullptr, nullptr, &raw) != ERROR_SUCCESS) {
      return std::string();
    }
    sd.reset(raw);  // released on every path from here on
    return AccountOfSid(group);
  });
}

std::string TFileHelp::GetFilePermissions(const std::string& FileName) {
  return Guarded([&] {
    const DWORD attrs = ::GetFileAttributesW(WidePath(FileName).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return std::string();
    return oskel::file::PermissionWords((attrs & FILE_ATTRIBUTE_READONLY) != 0,
                                        (attrs & FILE_ATTRIBUTE_HIDDEN) != 0);
  });
}

std::string TFileHelp::GetMimeType(const std::string& FileName) {
  return Guarded(
      [&] {
        SHFILEINFOW info = {};
        // No SHGFI_USEFILEATTRIBUTES: the shell looks at the real file, so a missing file fails.
        if (::SHGetFileInfoW(WidePath(FileName).c_str(), 0, &info, sizeof info, SHGFI_TYPENAME) ==
            0) {
          return std::string(kUnknownMime);
        }
        info.szTypeName[79] = L'\0';
        return oskel::win::WideToUtf8(info.szTypeName);
      },
      kUnknownMime);
}

std::string TFileHelp::getcreatetime(const std::string& FileName) {
  return Guarded([&] {
    // A trailing separator makes FindFirstFileW fail on a folder; the entry is the folder itself.
    std::wstring path = WidePath(FileName);
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    if (path.find_first_of(L"*?") != std::wstring::npos) return std::string();
    WIN32_FIND_DATAW data;
    TFindHandle find(::FindFirstFileW(path.c_str(), &data));
    if (!find) return std::string();
    oskel::LocalTm t;
    if (!SNL_FileTime2DateTime(data.ftCreationTime, &t)) return std::string();
    return oskel::file::FormatCreationTime(t, LocaleSeparators());
  });
}

std::string TFileHelp::GetFileOrganization(const std::string& FileName) {
  return Guarded([&] {
    const std::wstring path = WidePath(FileName);
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return std::string();
    std::vector<unsigned char> block(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return std::string();
    void* value = nullptr;
    UINT len = 0;
    if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &len) ||
        value == nullptr || len < 4) {
      return std::string();
    }
    const WORD* translation = static_cast<const WORD*>(value);
    wchar_t sub_block[64];
    std::swprintf(sub_block, 64, L"\\StringFileInfo\\%04x%04x\\CompanyName", translation[0],
                  translation[1]);
    value = nullptr;
    len = 0;
    if (!::VerQueryValueW(block.data(), sub_block, &value, &len) || value == nullptr) {
      return std::string();
    }
    // len counts characters with the terminating zero; the text ends at the first zero.
    const wchar_t* text = static_cast<const wchar_t*>(value);
    std::wstring company(text, len);
    company.resize(wcsnlen(company.c_str(), len));
    return oskel::win::WideToUtf8(company);
  });
}
