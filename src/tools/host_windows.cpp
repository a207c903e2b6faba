// Host facts of Ttools on Windows: special folders and the current account.
#include "tools/windows.h"
// After the gateway:
#include <shlobj.h>

#include "tools/Utools.h"

std::string Ttools::GetSpecialFolderPath(int folder) {
  wchar_t path[MAX_PATH + 1] = {};
  // The current path (not the default one), for this machine: no window, no user token.
  if (FAILED(::SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path))) return "";
  return oskel::win::WideToUtf8(path);
}

std::string Ttools::GetCurrentUserName() {
  // In the service this is the service's own account, not the user behind an event.
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!::GetUserNameW(name, &size)) return "";
  return oskel::win::WideToUtf8(name);
}
