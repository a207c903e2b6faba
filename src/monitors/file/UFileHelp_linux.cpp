#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "monitors/file/UFileHelp.h"
#include "monitors/file/file_help_guard.h"
#include "tools/accounts_linux.h"
#include "tools/mime_linux.h"
#include "tools/mount_walk_linux.h"

namespace {

// Walked from the mount the path lies on (tools/mount_walk_linux.h): a user's file system mounted
// over a folder on the way is never asked.
bool Stat(const std::string& path, struct stat* st) {
  return !path.empty() && oskel::StatOnItsMount(path, st) == 0;
}

// The date and time separators of the locale the process's environment names (LC_ALL, LC_TIME,
// LANG): the service's account; the C locale's when that locale is not installed.
// Read once: the environment does not change while the sensor runs.
oskel::file::RTimeSeparators ReadLocaleSeparators() {
  locale_t loc = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (!loc) return {};
  oskel::file::RTimeSeparators sep =
      oskel::file::SeparatorsFromFormats(::nl_langinfo_l(D_FMT, loc), ::nl_langinfo_l(T_FMT, loc));
  ::freelocale(loc);
  return sep;
}

oskel::file::RTimeSeparators LocaleSeparators() {
  static const oskel::file::RTimeSeparators separators = ReadLocaleSeparators();
  return separators;
}

}  // namespace

std::string TFileHelp::GetFileOwner(const std::string& FileName) {
  return Guarded([&] {
    struct stat st;
    if (!Stat(FileName, &st)) return std::string();
    std::string name = oskel::AccountNameOf(st.st_uid);
    return name.empty() ? name : "Unix User\\" + name;
  });
}

std::string TFileHelp::GetFileGroupOwner(const std::string& FileName) {
  return Guarded([&] {
    struct stat st;
    if (!Stat(FileName, &st)) return std::string();
    std::string name = oskel::GroupNameOf(st.st_gid);
    return name.empty() ? name : "Unix Group\\" + name;
  });
}

std::string TFileHelp::GetFilePermissions(const std::string& FileName) {
  return Guarded([&] {
    struct stat st;
    if (!Stat(FileName, &st)) return std::string();
    const bool read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    size_t cut = FileName.find_last_of('/');
    const bool hidden = FileName.compare(cut == std::string::npos ? 0 : cut + 1, 1, ".") == 0;
    return oskel::file::PermissionWords(read_only, hidden);
  });
}

std::string TFileHelp::GetMimeType(const std::string& FileName) {
  return Guarded(
      [&] {
        std::string type = FileName.empty() ? "" : oskel::MimeOfPath(FileName);
        return type.empty() ? std::string(kUnknownMime) : type;
      },
      kUnknownMime);
}

std::string TFileHelp::getcreatetime(const std::string& FileName) {
  return Guarded([&] {
    struct statx stx;
    const oskel::procfs::TFd file =
        FileName.empty() ? oskel::procfs::TFd() : oskel::ReferTo(FileName);
    if (!file.valid() ||
        ::statx(file.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &stx) != 0 ||
        (stx.stx_mask & STATX_BTIME) == 0) {
      return std::string();
    }
    const auto born =
        std::chrono::system_clock::from_time_t(static_cast<time_t>(stx.stx_btime.tv_sec));
    return oskel::file::FormatCreationTime(oskel::ToLocal(born), LocaleSeparators());
  });
}

std::string TFileHelp::GetFileOrganization(const std::string&) { return ""; }
