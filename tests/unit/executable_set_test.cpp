// The Linux executable set by name and place, mode and first bytes (filter/executable_set.h), and
// what the kit's file component reports of it on the scripted backend.
#include "filter/executable_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filter/cbmonitor.h"
#include "filter/scripted/script_feed.h"

namespace {

// Expects ExecutableByPlace to judge the path text alone. In the set: .so names followed only by
// numeric version parts, .ko and .ko.zst modules anywhere, and the start, account and command
// files listed below. Out of the set: backups, lookalike suffixes, bare folders, relative paths,
// drive paths and the empty string.
TEST(ExecutableSet, ByNameOrPlace) {
  struct RCase {
    const char* path;
    bool in_set;
  } cases[] = {
      // shared objects and kernel modules, wherever they lie
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", true},
      {"/tmp/build/libz.so", true},
      {"/tmp/build/libz.so.1.2.13", true},
      {"/lib64/ld-linux-x86-64.so.2", true},
      {"/tmp/x/evil.ko", true},
      {"/lib/modules/6.1/kernel/fs/x.ko.zst", true},
      {"/tmp/build/libz.so.bak", false},
      {"/tmp/build/libz.so.1a", false},
      {"/tmp/build/.so", false},
      {"/tmp/build/also.sox", false},
      {"/tmp/build/x.o", false},
      {"/tmp/build/x.ko.txt", false},
      // where Linux starts programs by itself
      {"/etc/systemd/system/evil.service", true},
      {"/etc/systemd/system/multi-user.target.wants/evil.service", true},
      {"/usr/lib/systemd/system/ssh.service", true},
      {"/lib/systemd/system/cron.service", true},
      {"/run/systemd/system/x.timer", true},
      {"/etc/systemd/user/x.service", true},
      {"/etc/systemd/journald.conf", false},
      {"/etc/crontab", true},
      {"/etc/cron.d/backup", true},
      {"/etc/cron.daily/logrotate", true},
      {"/etc/cron.weekly/x", true},
      {"/var/spool/cron/crontabs/root", true},
      {"/etc/cron.deny", false},
      {"/etc/xdg/autostart/x.desktop", true},
      {"/etc/ld.so.preload", true},
      {"/etc/ld.so.conf.d/x.conf", true},
      {"/etc/ld.so.cache", false},
      {"/etc/profile", true},
      {"/etc/profile.d/proxy.sh", true},
      {"/etc/bash.bashrc", true},
      {"/etc/environment", true},
      {"/etc/rc.local", true},
      {"/etc/init.d/ssh", true},
      {"/etc/rc2.d/S01ssh", true},
      {"/etc/rcS.d/S01x", true},
      {"/etc/rc.d", false},
      {"/etc/sudoers", true},
      {"/etc/sudoers.d/90-cloud", true},
      {"/etc/udev/rules.d/99-x.rules", true},
      // the accounts, and commands that other programs run
      {"/etc/passwd", true},
      {"/etc/shadow", true},
      {"/etc/passwd-", false},  // the backup copy the tools keep
      {"/etc/apt/apt.conf.d/99hook", true},
      {"/etc/pam.d/common-session", true},
      {"/etc/logrotate.d/nginx", true},
      {"/etc/modprobe.d/blacklist.conf", true},
      {"/etc/ssh/sshd_config", true},
      {"/etc/ssh/ssh_host_ed25519_key.pub", false},
      {"/etc/update-motd.d/10-uname", true},
      {"/etc/apt/sources.list", false},
      {"/etc/hosts", false},
      // a user's start files, in any home
      {"/root/.bashrc", true},
      {"/home/ann/.profile", true},
      {"/home/ann/.bash_profile", true},
      {"/home/ann/.bash_login", true},
      {"/home/ann/.bash_logout", true},
      {"/home/ann/.zshrc", true},
      {"/var/lib/postgresql/.bashrc", true},
      {"/home/ann/.config/autostart/x.desktop", true},
      {"/home/ann/.config/autostart", false},  // the folder itself: no file in it
      {"/home/ann/.config/systemd/user/x.service", true},
      {"/home/ann/.ssh/authorized_keys", true},
      {"/home/ann/.ssh/known_hosts", false},
      {"/home/ann/.bash_aliases", true},
      {"/home/ann/.ssh/config", true},
      {"/home/ann/.bashrc.bak", false},
      {"/home/ann/notes.txt", false},
      {"/home/ann/.config/app/settings", false},
      // not POSIX paths: Windows keeps the pure mask meaning
      {"C:\\Windows\\System32\\x.so", false},
      {"etc/crontab", false},
      {"", false},
  };
  // The path goes into the failure message, so a broken row in this long table names itself.
  for (const RCase& c : cases) EXPECT_EQ(ExecutableByPlace(c.path), c.in_set) << c.path;
}

// Modes are octal st_mode values of regular files. Any execute bit for owner, group or others, or
// a setuid or setgid bit, puts the file in the set; 0100644 and 0100600 carry none of these and
// stay out.
TEST(ExecutableSet, ByModeAndHead) {
  struct RMode {
    uint32_t mode;
    bool in_set;
  } modes[] = {{0100644, false}, {0100755, true}, {0100744, true}, {0100601, true},
               {0104644, true},  {0102644, true}, {0100600, false}};
  for (const RMode& m : modes) EXPECT_EQ(ExecutableByMode(m.mode), m.in_set) << std::oct << m.mode;

  // Builds a minimal 64-bit ELF head: the magic, class byte 2, the data byte (1 little-endian, 2
  // big-endian), ten zero bytes up to offset 16, then the two e_type bytes in file order. The
  // literal is split after \x7f so the E is not read as one more hex digit.
  auto elf = [](char data, unsigned char lo, unsigned char hi) {
    std::string h = std::string("\x7f" "ELF\x02", 5) + data + std::string(10, '\0');
    h += static_cast<char>(lo);
    h += static_cast<char>(hi);
    return h;
  };
  // Expected results: e_type 2 (executable) and 3 (shared object) are in, and 1 (relocatable) and
  // 4 (core) are out, in either byte order; elf(2, 0, 2), for example, reads as 2 big-endian. A
  // head too short to hold e_type is out, and any content that starts with "#!" counts as a
  // script.
  struct RHead {
    const char* what;
    std::string head;
    bool in_set;
  } heads[] = {
      {"a program", elf(1, 2, 0), true},
      {"a shared object or position-independent program", elf(1, 3, 0), true},
      {"an object file", elf(1, 1, 0), false},
      {"a core dump", elf(1, 4, 0), false},
      {"a big-endian program", elf(2, 0, 2), true},
      {"a big-endian object file", elf(2, 0, 1), false},
      {"an ELF head cut short", elf(1, 2, 0).substr(0, 10), false},
      {"a script", "#!/bin/sh\n", true},
      {"just the two bytes", "#!", true},
      {"text", "hello", false},
      {"a comment", "# not a script", false},
      {"empty", "", false},
  };
  for (const RHead& h : heads) EXPECT_EQ(ExecutableByHead(h.head), h.in_set) << h.what;
}

// On the scripted backend: the name or place part of the set, and what a line says of the file's
// mode or content; Windows paths keep the pure mask meaning.
TEST(ExecutableSet, TheKitReportsTheSetForTheFlagsItWasGiven) {
  // On the scripted backend, FeedScriptLine drives the component's handlers from JSON lines; the
  // Platform backend is put back at the end.
  SetKitBackend(TKitBackend::Scripted);
  {
    // The inner block destroys the kit before the backend is switched back.
    TcbfCBMonitor kit;
    std::vector<std::string> seen;
    kit.OnNotifyWriteFile = [&](TcbfCBMonitor*, const std::string& f, int64_t, int32_t, int32_t,
                                int32_t, int32_t, int32_t&) { seen.push_back("Write " + f); };
    kit.OnNotifyCreateFile = [&](TcbfCBMonitor*, const std::string& f, int32_t, int32_t, int32_t,
                                 int32_t, int32_t, int32_t,
                                 int32_t&) { seen.push_back("Create " + f); };
    kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    kit.StartFilter();
    // A rule with no flag is refused. With only FS_NE_WRITE given, the set raises write events
    // alone, so the create line below stays silent even for a path in the set.
    EXPECT_FALSE(kit.AddExecutableSetRule(0));
    EXPECT_TRUE(kit.AddExecutableSetRule(FS_NE_WRITE));
    EXPECT_EQ(kit.ExecutableSetFlags(), FS_NE_WRITE);
    EXPECT_TRUE(kit.FilterRules().empty());  // not a mask rule
    // Rows judged by path need no Executable field. A path outside the set is raised only when the
    // line reports Executable as 1, and a drive path is never raised, even with Executable set.
    struct RCase {
      std::string line;
      bool raised;
    } cases[] = {
        {R"({"event":"NotifyWriteFile","FileName":"/etc/cron.d/x"})", true},
        {R"({"event":"NotifyWriteFile","FileName":"/tmp/b/libz.so.1"})", true},
        {R"({"event":"NotifyWriteFile","FileName":"/tmp/b/a.o"})", false},
        {R"({"event":"NotifyWriteFile","FileName":"/tmp/b/prog","Executable":1})", true},
        {R"({"event":"NotifyWriteFile","FileName":"/tmp/b/prog","Executable":0})", false},
        {R"({"event":"NotifyCreateFile","FileName":"/etc/cron.d/x"})", false},  // not its flag
        {R"({"event":"NotifyWriteFile","FileName":"C:\\x\\libz.so"})", false},
        {R"({"event":"NotifyWriteFile","FileName":"C:\\x\\prog","Executable":1})", false},
    };
    // Clearing before each line makes each count belong to that line alone.
    for (const RCase& c : cases) {
      seen.clear();
      oskel::Status st = FeedScriptLine(c.line);
      ASSERT_TRUE(st.ok()) << c.line << ": " << st.message();
      EXPECT_EQ(seen.size(), c.raised ? 1u : 0u) << c.line;
    }
  }
  SetKitBackend(TKitBackend::Platform);
}

}  // namespace
