// The Linux executable-file set: what a Filter-1 rule set means for a Linux path (the Windows set
// is its six name masks, which the monitor adds as plain rules on both platforms).
//
// A file is in the set when any of these holds:
// - its name or place (ExecutableByPlace, portable: the path alone decides): a shared object
//   (`*.so`, `*.so.N...`), a kernel module (`*.ko`, `*.ko.xz`, `*.ko.zst`), or a file in a place
//   Linux reads to start programs by itself or to decide what they load or who may run what:
//   systemd units (system and user folders), cron tables and folders, XDG autostart entries,
//   /etc/ld.so.preload and the loader's search list, shell start files (system-wide and in any
//   home), /etc/rc.local, /etc/init.d and /etc/rc?.d, udev rules, sudoers, the account files
//   (/etc/passwd, shadow, group, gshadow: who may log in and which program a login starts),
//   the commands other programs run for them (apt's hooks, PAM, logrotate's scripts, modprobe's
//   install lines, sshd's settings, login messages), and a user's ~/.ssh/authorized_keys,
//   ~/.ssh/rc and ~/.ssh/config. A home is any folder: a user-level start file is
//   recognised by its name and the folders under the home that lead to it (`.bashrc`,
//   `.config/autostart/x.desktop`), since /etc/passwd may put a home anywhere (/var/lib/...).
// - its mode (ExecutableByMode): a regular file with an execute bit, a set-user-id or a
//   set-group-id bit;
// - its first bytes (ExecutableByHead): an ELF program or shared object (ELF type EXEC or DYN; an
//   object file `.o`, type REL, is not one) or a script (`#!`).
// Only absolute POSIX paths ('/...') can be in it: a Windows path keeps the pure mask meaning.
#pragma once

#include <cstdint>
#include <string_view>

// The bytes of a file's head that ExecutableByHead needs.
inline constexpr size_t kExecutableHeadBytes = 18;

// Whether the path's name or place puts the file in the set.
bool ExecutableByPlace(std::string_view path);
// Whether a regular file with POSIX mode bits `mode` (st_mode) is in the set by its mode.
bool ExecutableByMode(uint32_t mode);
// Whether a file beginning with `head` (its first bytes, up to kExecutableHeadBytes; fewer when
// the file is shorter) is in the set by its content.
bool ExecutableByHead(std::string_view head);
