#include "filter/executable_set.h"

#include <array>
#include <cstring>

namespace {

// Folders whose every file (at any depth) is in the set.
constexpr std::array<std::string_view, 40> kStartFolders = {
    // systemd units, generators and their links, system and user managers
    "/etc/systemd/system/", "/etc/systemd/user/", "/run/systemd/system/", "/run/systemd/user/",
    "/lib/systemd/system/", "/lib/systemd/user/", "/usr/lib/systemd/system/",
    "/usr/lib/systemd/user/", "/usr/local/lib/systemd/system/", "/usr/local/lib/systemd/user/",
    // cron
    "/etc/cron.d/", "/etc/cron.hourly/", "/etc/cron.daily/", "/etc/cron.weekly/",
    "/etc/cron.monthly/", "/var/spool/cron/",
    // XDG autostart, shell and X session start files, System V start scripts, login messages
    "/etc/xdg/autostart/", "/etc/profile.d/", "/etc/zsh/", "/etc/init.d/", "/etc/X11/Xsession.d/",
    "/etc/update-motd.d/",
    // what the dynamic loader loads, who may run what as whom, what udev runs
    "/etc/ld.so.conf.d/", "/etc/sudoers.d/", "/etc/udev/rules.d/", "/lib/udev/rules.d/",
    "/usr/lib/udev/rules.d/",
    // at jobs
    "/var/spool/at/", "/var/spool/atjobs/",
    // commands other programs run for them: apt's hooks, PAM (pam_exec), logrotate's scripts,
    // modprobe's install lines, the network dispatcher, sshd's settings (ForceCommand,
    // AuthorizedKeysCommand)
    "/etc/apt/apt.conf.d/", "/etc/pam.d/", "/etc/logrotate.d/", "/etc/modprobe.d/",
    "/lib/modprobe.d/", "/usr/lib/modprobe.d/", "/etc/modules-load.d/",
    "/etc/NetworkManager/dispatcher.d/", "/etc/ssh/sshd_config.d/",
    "/etc/systemd/system-generators/", "/usr/lib/systemd/system-generators/"};

// Files in the set by their full path.
constexpr std::array<std::string_view, 27> kStartFiles = {
    "/etc/crontab", "/etc/anacrontab", "/etc/ld.so.preload", "/etc/ld.so.conf", "/etc/profile",
    "/etc/bash.bashrc", "/etc/bashrc", "/etc/bash.bash_logout", "/etc/environment", "/etc/rc.local",
    "/etc/sudoers", "/etc/zshrc", "/etc/zshenv", "/etc/zprofile", "/etc/zlogin", "/etc/zlogout",
    // the accounts: who may log in, with which password, and which program a login starts
    "/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow",
    // commands other programs run (see the folders above), and what is loaded at boot
    "/etc/apt/apt.conf", "/etc/logrotate.conf", "/etc/modules", "/etc/ssh/sshd_config",
    "/etc/inittab", "/etc/X11/Xsession", "/etc/pam.conf"};

// A user's start files, by name, in whatever folder (a home may be anywhere).
constexpr std::array<std::string_view, 15> kHomeStartNames = {
    ".bashrc",       ".profile",  ".bash_profile", ".bash_login", ".bash_logout",
    ".bash_aliases", ".zshrc",    ".zshenv",       ".zprofile",   ".zlogin",
    ".zlogout",      ".xprofile", ".xinitrc",      ".xsession",   ".xsessionrc"};

// A user's start files by the folders under the home that hold them.
constexpr std::array<std::string_view, 2> kHomeStartFolders = {"/.config/autostart/",
                                                               "/.config/systemd/user/"};
// ssh's own client settings run commands too (ProxyCommand, LocalCommand).
constexpr std::array<std::string_view, 5> kHomeStartFiles = {
    "/.ssh/authorized_keys", "/.ssh/authorized_keys2", "/.ssh/rc", "/.ssh/config",
    "/.config/fish/config.fish"};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "lib.so", "lib.so.6", "ld-linux-x86-64.so.2", "libx.so.1.2.3".
bool SharedObjectName(std::string_view name) {
  if (name.size() > 3 && EndsWith(name, ".so")) return true;
  for (size_t at = name.find(".so."); at != std::string_view::npos;
       at = name.find(".so.", at + 1)) {
    if (at == 0) continue;
    std::string_view version = name.substr(at + 4);
    if (version.empty() || !IsDigit(version.front())) continue;
    bool numbers = true;
    for (char c : version) numbers = numbers && (IsDigit(c) || c == '.');
    if (numbers) return true;
  }
  return false;
}

bool KernelModuleName(std::string_view name) {
  for (std::string_view suffix : {".ko", ".ko.xz", ".ko.zst", ".ko.gz"}) {
    if (name.size() > suffix.size() && EndsWith(name, suffix)) return true;
  }
  return false;
}

// "/etc/rc3.d/S01x", "/etc/rcS.d/..."
bool SysVRunLevelFolder(std::string_view path) {
  return path.size() > 11 && StartsWith(path, "/etc/rc") && path.substr(8, 3) == ".d/";
}

}  // namespace

bool ExecutableByPlace(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const size_t cut = path.rfind('/');
  const std::string_view name = path.substr(cut + 1);
  if (name.empty()) return false;
  if (SharedObjectName(name) || KernelModuleName(name)) return true;
  for (std::string_view f : kStartFiles) {
    if (path == f) return true;
  }
  for (std::string_view d : kStartFolders) {
    if (StartsWith(path, d)) return true;
  }
  if (SysVRunLevelFolder(path)) return true;
  for (std::string_view n : kHomeStartNames) {
    if (name == n) return true;
  }
  for (std::string_view f : kHomeStartFiles) {
    if (EndsWith(path, f)) return true;
  }
  for (std::string_view d : kHomeStartFolders) {
    const size_t at = path.find(d);
    if (at != std::string_view::npos && at + d.size() < path.size()) return true;
  }
  return false;
}

bool ExecutableByMode(uint32_t mode) {
  constexpr uint32_t kExecuteBits = 0111, kSetId = 06000;
  return (mode & (kExecuteBits | kSetId)) != 0;
}

bool ExecutableByHead(std::string_view head) {
  if (StartsWith(head, "#!")) return true;
  if (!StartsWith(head,
                  "\x7f"
                  "ELF") ||
      head.size() < kExecutableHeadBytes)
    return false;
  // e_type, after the 16 bytes of e_ident, in the byte order e_ident[EI_DATA] names.
  const auto b0 = static_cast<unsigned char>(head[16]), b1 = static_cast<unsigned char>(head[17]);
  const unsigned type = head[5] == 2 ? (b0 << 8 | b1) : (b1 << 8 | b0);
  constexpr unsigned kExec = 2, kDyn = 3;
  return type == kExec || type == kDyn;
}
