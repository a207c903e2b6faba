#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <locale.h>
#include <magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "monitors/file/UFileHelp.h"
#include "monitors/file/file_help_guard.h"

namespace {

bool Stat(const std::string& path, struct stat* st) {
  return !path.empty() && ::stat(path.c_str(), st) == 0;
}

std::string AccountName(uid_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    return rc == 0 && found ? std::string(found->pw_name) : std::string();
  }
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(1024);
  for (;;) {
    group gr;
    group* found = nullptr;
    int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    return rc == 0 && found ? std::string(found->gr_name) : std::string();
  }
}

// libmagic's handle is not safe for concurrent use: one handle, loaded once, behind a lock.
class TMagic {
 public:
  std::string MimeType(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    if (!loaded_) {
      loaded_ = true;
      // Special files (FIFO, device, socket) are named from stat and never opened, so a FIFO
      // without a writer cannot block the caller.
      cookie_ = ::magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR);
      if (cookie_ && ::magic_load(cookie_, nullptr) != 0) {
        ::magic_close(cookie_);
        cookie_ = nullptr;
      }
    }
    if (!cookie_) return kUnknownMime;
    const char* type = ::magic_file(cookie_, path.c_str());
    return type && *type ? std::string(type) : std::string(kUnknownMime);
  }
  ~TMagic() {
    if (cookie_) ::magic_close(cookie_);
  }

 private:
  std::mutex mu_;
  bool loaded_ = false;
  magic_t cookie_ = nullptr;
};

TMagic& Magic() {
  static TMagic magic;
  return magic;
}

// The date and time separators of the locale the process's environment names (LC_ALL, LC_TIME,
// LANG): the service's account; the C locale's when that locale is not installed.
oskel::file::RTimeSeparators LocaleSeparators() {
  locale_t loc = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (!loc) return {};
  oskel::file::RTimeSeparators sep =
      oskel::file::SeparatorsFromFormats(::nl_langinfo_l(D_FMT, loc), ::nl_langinfo_l(T_FMT, loc));
  ::freelocale(loc);
  return sep;
}

}  // namespace

std::string TFileHelp::GetFileOwner(const std::string& FileName) {
  return Guarded([&] {
    struct stat st;
    if (!Stat(FileName, &st)) return std::string();
    std::string name = AccountName(st.st_uid);
    return name.empty() ? name : "Unix User\\" + name;
  });
}

std::string TFileHelp::GetFileGroupOwner(const std::string& FileName) {
  return Guarded([&] {
    struct stat st;
    if (!Stat(FileName, &st)) return std::string();
    std::string name = GroupName(st.st_gid);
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
  return Guarded([&] { return Magic().MimeType(FileName); }, kUnknownMime);
}

std::string TFileHelp::getcreatetime(const std::string& FileName) {
  return Guarded([&] {
    struct statx stx;
    if (FileName.empty() ||
        ::statx(AT_FDCWD, FileName.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &stx) != 0 ||
        (stx.stx_mask & STATX_BTIME) == 0) {
      return std::string();
    }
    const auto born =
        std::chrono::system_clock::from_time_t(static_cast<time_t>(stx.stx_btime.tv_sec));
    return oskel::file::FormatCreationTime(oskel::ToLocal(born), LocaleSeparators());
  });
}

std::string TFileHelp::GetFileOrganization(const std::string&) { return ""; }
