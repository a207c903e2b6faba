// The Linux host facts: the readers of the kernel's and dpkg's files, and the facts of this
// machine checked against /proc, /sys, statvfs and uname read here independently.
#include <gtest/gtest.h>
#include <locale.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "inventory/UComputer.h"
#include "inventory/facts_linux.h"
#include "linux/scoped_env.h"
#include "support/test_support.h"
#include "tools/log.h"

namespace {

using namespace oskel::inventory;
using oskel::test::TScopedEnv;

// Reads the whole file and looks the key up with CpuinfoValue. Returns an empty string when the
// file cannot be read or the key is absent, so callers test for empty to skip a check.
std::string ProcValue(const std::string& file, const std::string& key) {
  std::optional<std::string> text = ReadTextFile(file);
  if (!text) return "";
  std::optional<std::string> v = CpuinfoValue(*text, key);
  return v.value_or("");
}

// In the expected loads, load is the used share of MemTotal. First row: 16384000 - 12615680 =
// 3768320 kB used, exactly 23%. Second row has no MemAvailable: taking free, buffers and cached
// (250 kB) as available gives the expected 75%. A missing or zero MemTotal, or empty text, yields
// no result.
TEST(LinuxFactsText, Meminfo) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> total_bytes;
    int load;
  } cases[] = {
      {"MemTotal:       16384000 kB\nMemFree:  1000 kB\nMemAvailable:   12615680 kB\n",
       16384000ull * 1024, 23},
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 100 kB\n", 1024000, 75},
      {"MemTotal: 1000 kB\nMemAvailable: 1000 kB\n", 1024000, 0},
      {"MemTotal: 1000 kB\nMemAvailable: 0 kB\n", 1024000, 100},
      {"MemFree: 100 kB\n", std::nullopt, 0},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<RMemory> m = ParseMeminfo(c.text);
    // Parsing succeeds exactly when a total is expected; `continue` keeps rejected texts from
    // reaching the field checks.
    ASSERT_EQ(m.has_value(), c.total_bytes.has_value());
    if (!m) continue;
    EXPECT_EQ(m->total_bytes, *c.total_bytes);
    EXPECT_EQ(m->load_percent, c.load);
  }
}

TEST(LinuxFactsText, CpuinfoOsReleaseAndKernelRelease) {
  const std::string cpuinfo =
      "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\ncpu MHz\t\t: 2199.998\n\n"
      "processor\t: 1\nmodel name\t: Other\n";
  // Only the first processor block answers: the second block's "Other" is never returned, and the
  // tabs and ": " around the value are trimmed.
  EXPECT_EQ(CpuinfoValue(cpuinfo, "model name"), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(CpuinfoValue(cpuinfo, "cpu MHz"), "2199.998");
  // "model" is a prefix of "model name" but not a key of its own, so it matches nothing.
  EXPECT_EQ(CpuinfoValue(cpuinfo, "model"), std::nullopt);

  const std::string os_release =
      "# PRETTY_NAME=\"comment\"\nNAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "VERSION='12 (bookworm)'\nESCAPED=\"say \\\"hi\\\" \\\\ \\$HOME \\n\"\n";
  struct OsCase {
    const char* key;
    std::optional<std::string> value;
  } os_cases[] = {
      {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME", "Debian"},
      {"VERSION", "12 (bookworm)"},
      {"ESCAPED", "say \"hi\" \\ $HOME \\n"},
      {"ID", std::nullopt},
  };
  for (const OsCase& c : os_cases) EXPECT_EQ(OsReleaseValue(os_release, c.key), c.value) << c.key;

  struct KernelCase {
    const char* release;
    bool ok;
    int major, minor, patch;
  } kernel_cases[] = {
      {"6.1.0-18-amd64", true, 6, 1, 0}, {"6.18.44-fc-v1607", true, 6, 18, 44},
      {"5.15.0", true, 5, 15, 0},        {"6.8-rc1", true, 6, 8, 0},
      {"4.19.0.1", true, 4, 19, 0},      {"6", false, 0, 0, 0},
      {"linux", false, 0, 0, 0},         {"", false, 0, 0, 0},
  };
  // Major and minor are required. Patch is the third dotted number, or 0 when something like
  // "-rc1" follows the minor. Anything after the patch (".1", "-18-amd64") is ignored, and a lone
  // number or no digits fails.
  for (const KernelCase& c : kernel_cases) {
    // The -1 starting values make an untouched output visible; outputs are checked only when
    // parsing succeeds.
    int major = -1, minor = -1, patch = -1;
    EXPECT_EQ(ParseKernelRelease(c.release, &major, &minor, &patch), c.ok) << c.release;
    if (c.ok) {
      EXPECT_EQ(major, c.major) << c.release;
      EXPECT_EQ(minor, c.minor) << c.release;
      EXPECT_EQ(patch, c.patch) << c.release;
    }
  }
}

TEST(LinuxFactsText, DpkgStatusKeepsInstalledPackagesInOrder) {
  const std::string status =
      "Package: zlib1g\nStatus: install ok installed\nArchitecture: amd64\n"
      "Description: compression library\n Package: not-a-field\n\n"
      "Package: removed-pkg\nStatus: deinstall ok config-files\n\n"
      "Package: broken\nStatus: install reinstreq half-installed\n\n"
      "Package: held\nStatus: hold ok installed\n\n"
      "Package: libc6\r\nStatus: install ok installed\r\n\r\n"
      "Package: libc6\nStatus: install ok installed\nArchitecture: i386\n";
  // The third Status word must be "installed", so "half-installed" and "config-files" are dropped
  // while "hold ok installed" is kept. The indented description line is not a Package field. CRLF
  // stanzas parse, and both libc6 architectures stay, in file order.
  EXPECT_EQ(InstalledDpkgPackages(status),
            (std::vector<std::string>{"zlib1g", "held", "libc6", "libc6"}));
  EXPECT_TRUE(InstalledDpkgPackages("").empty());
}

TEST(LinuxFacts, ProgramsRunDirectlyWithoutAShell) {
  oskel::test::TempDir dir;
  const std::string program = dir.File("fake-rpm");
  // The script prints each argument followed by an empty line. It exits 3 on "fail" and sleeps 30
  // s on "hang".
  oskel::test::WriteFile(program,
                         "#!/bin/sh\n"
                         "case \"$1\" in\n"
                         "  fail) exit 3 ;;\n"
                         "  hang) exec sleep 30 ;;\n"
                         "esac\n"
                         "for a in \"$@\"; do printf '%s\\n\\n' \"$a\"; done\n");
  // Owner-executable, so it can be started directly as a program.
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  const std::string marker = dir.File("touched");
  std::optional<std::vector<std::string>> lines =
      ProgramOutputLines(program, {"a b", "$(touch " + marker + ")", "%{NAME}"}, 5000);
  ASSERT_TRUE(lines.has_value());
  // The expected list shows that empty output lines are dropped and that each argument arrives
  // byte for byte.
  EXPECT_EQ(*lines, (std::vector<std::string>{"a b", "$(touch " + marker + ")", "%{NAME}"}));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "an argument reached a shell";

  // A non-zero exit status and a program that does not exist both give nullopt.
  EXPECT_FALSE(ProgramOutputLines(program, {"fail"}, 5000).has_value());
  EXPECT_FALSE(ProgramOutputLines(dir.File("missing"), {}, 5000).has_value());
  const auto start = std::chrono::steady_clock::now();
  // The program would sleep 30 s against a 300 ms limit; returning well under 20 s shows the child
  // is not waited for past its time-out.
  EXPECT_FALSE(ProgramOutputLines(program, {"hang"}, 300).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
      << "the program is killed at its time-out";
}

class MachineFactsTest : public ::testing::Test {
 protected:
  // Each test logs to its own temporary directory, and TearDown resets the log configuration
  // afterwards.
  void SetUp() override { oskel::ConfigureLog({dir_.File("log.txt"), 0, 0}); }
  void TearDown() override { oskel::ConfigureLog({}); }
  oskel::test::TempDir dir_;
  // Declared after dir_, so it is constructed after the directory.
  TComputer computer_{"http://127.0.0.1:3000/api/events/add", PlatformHostFacts()};
};

TEST_F(MachineFactsTest, MemoryMatchesProcMeminfo) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  ASSERT_TRUE(in >> key >> kb) << "no /proc/meminfo";
  ASSERT_EQ(key, "MemTotal:");
  // Converts kB to GiB: 16384000 kB / 1048576 = 15.625.
  const double gib = static_cast<double>(kb) / (1024.0 * 1024.0);

  const RNumberFormat format = PlatformHostFacts()->NumberFormat();
  std::string total = computer_.getTotalRam();
  ASSERT_FALSE(total.empty());
  std::string plain;
  // Whole separator strings are compared because they may be several bytes long (three in the
  // French test). Thousands separators are dropped and the decimal separator becomes '.', so stod
  // can read the result.
  for (size_t i = 0; i < total.size();) {
    if (total.compare(i, format.thousands.size(), format.thousands) == 0) {
      i += format.thousands.size();
    } else if (total.compare(i, format.decimal.size(), format.decimal) == 0) {
      plain += '.';
      i += format.decimal.size();
    } else {
      plain += total[i++];
    }
  }
  ASSERT_TRUE(std::regex_match(plain, std::regex(R"(\d+\.\d\d)"))) << total;
  // The tolerance is 0.005 GiB or 0.05% of the total, whichever is larger, which covers rounding
  // to two decimals.
  EXPECT_NEAR(std::stod(plain), gib, std::max(0.005, gib * 0.0005)) << total;

  const std::string ram = computer_.getRam();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ram, m, std::regex(R"((\d{1,3})% memory in use \{Total: (.*)Gb\})")))
      << ram;
  EXPECT_LE(std::stoi(m[1]), 100);
  // The total quoted inside getRam must be the very string getTotalRam returns, separators
  // included.
  EXPECT_EQ(m[2], total);
}

TEST_F(MachineFactsTest, DiskMatchesStatvfsOfTheRoot) {
  struct statvfs s {};
  ASSERT_EQ(statvfs("/", &s), 0);
  // Widened to 64 bits before multiplying so blocks times fragment size cannot overflow; >> 30
  // truncates bytes to whole GiB.
  const std::uint64_t total = static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize >> 30;
  const std::uint64_t free_gib = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize >> 30;
  std::smatch m;
  const std::string text = computer_.getSizeDisk("C:");
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d+)/(\d+) Gb)"))) << text;
  EXPECT_EQ(std::stoull(m[2]), total);
  // Free space is allowed a difference of 1 GiB.
  EXPECT_NEAR(static_cast<double>(std::stoull(m[1])), static_cast<double>(free_gib), 1.0)
      << "free space may move while the test runs";
  // Only "C:" and "/" resolve to the root file system.
  EXPECT_EQ(computer_.getSizeDisk("D:"), "") << "Linux has no other drive letters";
  EXPECT_EQ(computer_.getSizeDisk("/"), text);
  EXPECT_FALSE(computer_.getserialDisk("C:").empty());
}

TEST_F(MachineFactsTest, SystemProcessorAndNameMatchTheKernel) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  int major = 0, minor = 0, patch = 0;
  ASSERT_TRUE(ParseKernelRelease(u.release, &major, &minor, &patch)) << u.release;
  std::optional<std::string> os_release = ReadTextFile("/etc/os-release");
  if (!os_release) os_release = ReadTextFile("/usr/lib/os-release");
  const std::string pretty =
      os_release ? OsReleaseValue(*os_release, "PRETTY_NAME").value_or("Linux") : "Linux";
  const std::string machine = u.machine;
  // A machine name containing "64" (x86_64, aarch64) or s390x counts as 64-bit.
  const std::string bits =
      machine.find("64") != std::string::npos || machine == "s390x" ? "64-bit" : "32-bit";
  // Pretty name falls back to "Linux" when there is no os-release file or no PRETTY_NAME. For
  // example, release "6.1.0-18-amd64" on x86_64 expects "... (Version 6.1, Build 0, 64-bit
  // Edition)".
  EXPECT_EQ(computer_.getVerOS(), pretty + " (Version " + std::to_string(major) + "." +
                                      std::to_string(minor) + ", Build " + std::to_string(patch) +
                                      ", " + bits + " Edition)");

  const std::string model = ProcValue("/proc/cpuinfo", "model name");
  const std::string cpu = computer_.getCpu();
  // rfind at position 0 is a prefix test; it is skipped when cpuinfo has no "model name" line.
  if (!model.empty()) EXPECT_EQ(cpu.rfind("Name: " + model + ", ", 0), 0u) << cpu;
  const std::string mhz = ProcValue("/proc/cpuinfo", "cpu MHz");
  if (!mhz.empty()) {
    // cpu MHz is rounded to the nearest integer: 2199.998 becomes 2200.
    EXPECT_NE(cpu.find("CPU Speed is " + std::to_string(std::lround(std::stod(mhz))) + "MHz"),
              std::string::npos)
        << cpu;
  }

  // The buffer is zero-filled and one byte larger than the length passed, so the name stays
  // NUL-terminated even if truncated.
  char host[257] = {};
  ASSERT_EQ(gethostname(host, 256), 0);
  EXPECT_EQ(computer_.getComname(), host);
  EXPECT_EQ(computer_.getHotFixID(), "");
}

TEST_F(MachineFactsTest, SoftwareListsTheInstalledDpkgPackages) {
  std::ifstream status("/var/lib/dpkg/status");
  if (!status) GTEST_SKIP() << "no dpkg on this machine";
  std::set<std::string> installed;
  std::string line, package;
  while (std::getline(status, line)) {
    // The package name is remembered until the Status line of the same stanza.
    if (line.rfind("Package: ", 0) == 0) package = line.substr(9);
    // 18 is the 8 characters of "Status: " plus the 10 of " installed". The leading space in the
    // suffix excludes "half-installed". Sets make order irrelevant and collapse the duplicate
    // names of multi-arch packages.
    if (line.rfind("Status: ", 0) == 0 && line.size() > 18 &&
        line.compare(line.size() - 10, 10, " installed") == 0) {
      installed.insert(package);
    }
  }
  const std::string software = computer_.getSoftware();
  rapidjson::Document d;
  d.Parse(software.c_str());
  ASSERT_FALSE(d.HasParseError());
  ASSERT_TRUE(d.IsArray());
  std::set<std::string> listed;
  // Each array element must be a string; GetString is called on it unchecked.
  for (const rapidjson::Value& v : d.GetArray()) listed.insert(v.GetString());
  EXPECT_EQ(listed, installed);
  EXPECT_EQ(listed.count("dpkg"), 1u);
}

TEST_F(MachineFactsTest, NumberSeparatorsFollowTheEnvironmentsLocale) {
  {
    // The braces end c_locale before the French variables are set.
    TScopedEnv c_locale("LC_ALL", "C");
    RNumberFormat c = PlatformHostFacts()->NumberFormat();
    EXPECT_EQ(c.decimal, ".");
    EXPECT_EQ(c.thousands, ",") << "the C locale reads as English";
  }
  // French separates thousands with U+202F, three bytes in UTF-8. The locale is compiled here
  // from the system's locale sources, so the test does not depend on installed locales.
  const std::string locales = dir_.File("locales");
  std::filesystem::create_directories(locales);
  (void)ProgramOutputLines("/usr/bin/localedef",
                           {"-i", "fr_FR", "-f", "UTF-8", locales + "/fr_FR.UTF-8"}, 120000);
  // LOCPATH directs locale lookup to the compiled directory, and LC_ALL selects that locale.
  TScopedEnv locpath("LOCPATH", locales);
  TScopedEnv lc_all("LC_ALL", "fr_FR.UTF-8");
  // The empty name takes the locale from the environment just set. A null result means it cannot
  // be loaded, so the test is skipped rather than failed; the handle is only a probe and is freed
  // at once.
  locale_t fr = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (fr == static_cast<locale_t>(0)) GTEST_SKIP() << "cannot build the locale fr_FR.UTF-8 here";
  freelocale(fr);
  RNumberFormat french = PlatformHostFacts()->NumberFormat();
  EXPECT_EQ(french.decimal, ",");
  EXPECT_EQ(french.thousands, "\xE2\x80\xAF");
  const std::string total = computer_.getTotalRam();
  // The digits come in groups of three separated by U+202F, with a comma before the two decimals.
  EXPECT_TRUE(std::regex_match(total, std::regex(R"(\d{1,3}((\xE2\x80\xAF)\d{3})*,\d\d)")))
      << total;
}

}  // namespace
