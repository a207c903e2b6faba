// The /proc readers shared by the identity helpers and the kit's Linux process source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"
#include "tools/procfs_linux.h"

using namespace std::string_literals;
namespace procfs = oskel::procfs;

TEST(ToolsProcfs, CommandLineArgumentsJoinedBySingleSpacesAndQuotedAsAShellWould) {
  struct Case {
    std::string raw;  // NUL-ended arguments, as /proc/PID/cmdline holds them
    std::string joined;
    bool cut = false;
  } cases[] = {
      // The common command line reads as ps shows it.
      {"ls\0-l\0/tmp\0"s, "ls -l /tmp"},
      {"only\0"s, "only"},
      {"gcc\0-DX=1\0-o\0a.out\0x.c\0/usr/lib/\xC3\xA9t\xC3\xA9\0"s,
       "gcc -DX=1 -o a.out x.c /usr/lib/\xC3\xA9t\xC3\xA9"},
      {"grep\0a|b\0$HOME\0*.c\0back\\slash\0"s, "grep a|b $HOME *.c back\\slash"},
      // Arguments that would read as others: blanks, quotes, control characters, empty ones.
      {"echo\0a b\0"s, "echo 'a b'"},
      {"echo\0a\0b\0"s, "echo a b"},
      {"sh\0-c\0echo \"x y\"\0"s, "sh -c 'echo \"x y\"'"},
      {"echo\0it's\0"s, "echo 'it'\\''s'"},
      {"echo\0''\0"s, "echo ''\\'''\\'''"},
      {"printf\0a\tb\nc\0"s, "printf 'a\tb\nc'"},
      {"printf\0\x1b[31m\0\x7f\0"s, "printf '\x1b[31m' '\x7f'"},
      {"a\0\0b\0"s, "a '' b"},
      {"\0"s, "''"},
      {" lead\0trail \0"s, "' lead' 'trail '"},
      // A list cut by the capture limit ends with a mark, its partial argument quoted as any.
      {"cat\0a b\0part"s, "cat 'a b' part [cut at 12 bytes]", true},
      {"cat\0x\0"s, "cat x [cut at 6 bytes]", true},
      // Rewritten by the process (setproctitle): no final NUL, shown as it stands.
      {"rewritten by setproctitle"s, "rewritten by setproctitle"},
      {"nginx: worker\0process"s, "nginx: worker process"},
      {""s, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(procfs::JoinCommandLine(c.raw, c.cut), c.joined) << c.joined;
  }
}

TEST(ToolsProcfs, StatusFields) {
  const std::string status =
      "Name:\tbash\nUmask:\t0022\nPPid:\t4321\nPPidX:\t1\nUid:\t1000\t1001\t1002\t1003\n"
      "Gid:\t 100 \nTracerPid:\t0";
  struct Case {
    const char* key;
    const char* text;
    bool has_number;
    uint32_t number;
  } cases[] = {
      {"PPid", "4321", true, 4321}, {"Uid", "1000\t1001\t1002\t1003", true, 1000},
      {"Gid", "100", true, 100},    {"TracerPid", "0", true, 0},
      {"Name", "bash", false, 0},   {"PP", "", false, 0},
      {"Missing", "", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(procfs::StatusField(status, c.key), c.text) << c.key;
    uint32_t n = 7;
    EXPECT_EQ(procfs::StatusNumber(status, c.key, &n), c.has_number) << c.key;
    if (c.has_number) EXPECT_EQ(n, c.number) << c.key;
  }
}

TEST(ToolsProcfs, ReadLinkOfAnyLengthAndItsErrors) {
  oskel::test::TempDir dir;
  const std::string target = "/" + std::string(1000, 'x') + "/end";
  ASSERT_EQ(symlink(target.c_str(), dir.File("long").c_str()), 0);
  std::string out;
  EXPECT_EQ(procfs::ReadLink(dir.File("long"), &out), 0);
  EXPECT_EQ(out, target);
  EXPECT_EQ(procfs::ReadLink(dir.File("missing"), &out), ENOENT);
  oskel::test::WriteFile(dir.File("plain"), "x");
  EXPECT_EQ(procfs::ReadLink(dir.File("plain"), &out), EINVAL);
}

TEST(ToolsProcfs, ReadWholeFileOfAPseudoFile) {
  std::string status;
  ASSERT_EQ(
      procfs::ReadWholeFile(procfs::PidPath(static_cast<uint32_t>(getpid()), "status"), &status),
      0);
  uint32_t ppid = 0;
  ASSERT_TRUE(procfs::StatusNumber(status, "PPid", &ppid));
  EXPECT_EQ(ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(procfs::ReadWholeFile("/proc/0/status", &status), ENOENT);
}
