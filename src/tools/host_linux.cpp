// Host facts of Ttools on Linux: special folders and the current account.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "tools/Utools.h"

std::string Ttools::GetSpecialFolderPath(int folder) {
  // CSIDL_WINDOWS (36): the system's root folder is the closest counterpart.
  return folder == 36 ? "/" : "";
}

std::string Ttools::GetCurrentUserName() {
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}
