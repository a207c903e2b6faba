// What the packages carry beside the program: the version it reports, the systemd unit and the
// sample config files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/unit_file.h"
#include "service/settings.h"
#include "support/test_support.h"

namespace {

const std::string kBinaryDir = OSKEL_BINARY_DIR;
const std::string kSourceDir = OSKEL_SOURCE_DIR;

// Runs a shell command; its stdout, and its exit code in `code`.
std::string Output(const std::string& command, int* code) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Only git's exit code matters here, so both of its output streams are dropped.
bool BuiltFromCheckout() {
  int code = 0;
  Output("git -C " + kSourceDir + " rev-parse HEAD >/dev/null 2>&1", &code);
  return code == 0;
}

TEST(OskelVersion, VersionFlagAndStatusNameTheProjectVersionAndTheCommit) {
  int code = -1;
  const std::string version = Output(kBinaryDir + "/oskel --version", &code);
  ASSERT_EQ(code, 0);
  std::smatch m;
  // Accepts "oskel X.Y.Z\n", optionally followed by " (commit " with 12 lowercase hex digits, an
  // optional "-dirty", and ")". Group 1 is the version and group 3 the commit.
  const std::regex form(R"(^oskel ([0-9]+\.[0-9]+\.[0-9]+)( \(commit ([0-9a-f]{12})(-dirty)?\))?\n$)");
  ASSERT_TRUE(std::regex_match(version, m, form)) << version;
  EXPECT_EQ(m[1].str(), OSKEL_PROJECT_VERSION);
  // Outside a checkout the commit group is optional. Inside one, it must be present.
  if (BuiltFromCheckout()) {
    EXPECT_TRUE(m[3].matched) << "built from a git checkout, but no commit in: " << version;
  }

  oskel::test::TempDir dir;
  const std::string db = dir.File("data.db");
  // Status is run on a database made by init, because status refuses a missing database.
  ASSERT_EQ(std::system((kBinaryDir + "/oskel init --db " + db + " >/dev/null").c_str()), 0);
  const std::string status = Output(kBinaryDir + "/oskel status --db " + db, &code);
  ASSERT_EQ(code, 0);
  // The status text must contain the whole --version output, trailing newline included, after
  // "version" and three spaces.
  EXPECT_NE(status.find("version   " + version), std::string::npos) << status;
}

// Returns the first line that begins with prefix, or "" when there is none. The checks below use
// "" to mean "the setting is absent".
std::string LineStarting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// The cases cover the ways an argument can be rewritten: left bare when plain, put in double
// quotes when it holds a space, % and $ doubled, and quote and backslash escaped with a backslash
// inside quotes.
TEST(OskelUnitFile, ExecStartQuotesWhatSystemdWouldSplitOrExpand) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec_start;
  } cases[] = {
      {{"/usr/bin/oskel", "run", "--config", "/etc/oskel/oskel.conf"},
       "ExecStart=/usr/bin/oskel run --config /etc/oskel/oskel.conf"},
      {{"/opt/my tools/oskel", "run"}, "ExecStart=\"/opt/my tools/oskel\" run"},
      {{"/usr/bin/oskel", "run", "--config", "/etc/100%/a$b.conf"},
       "ExecStart=/usr/bin/oskel run --config /etc/100%%/a$$b.conf"},
      {{"/usr/bin/oskel", "run", "--config", "/etc/say \"hi\"\\x.conf"},
       "ExecStart=/usr/bin/oskel run --config \"/etc/say \\\"hi\\\"\\\\x.conf\""},
  };
  for (const Case& c : cases) {
    const std::string unit = oskel::app::UnitFileText(c.argv);
    EXPECT_EQ(LineStarting(unit, "ExecStart="), c.exec_start);
    // Any '@' left in the unit text counts as an unreplaced template placeholder.
    EXPECT_EQ(unit.find('@'), std::string::npos) << "a placeholder left in:\n" << unit;
  }
}

// The unit the Debian package installs: the service restarts after a failure, reads the
// package's config file, and keeps the privileges the kernel sources need.
TEST(OskelUnitFile, PackagedUnitRunsTheConfigAndKeepsWhatTheSourcesNeed) {
  // The unit file generated in the build's deb folder must equal UnitFileText for the packaged
  // command line, character for character.
  const std::string unit = oskel::test::ReadFile(kBinaryDir + "/deb/Oskel_Travune.service");
  ASSERT_FALSE(unit.empty()) << "no " << kBinaryDir << "/deb/Oskel_Travune.service";
  EXPECT_EQ(unit, oskel::app::UnitFileText(
                      {"/usr/bin/oskel", "run", "--config", "/etc/oskel/oskel.conf"}));
  const std::pair<const char*, const char*> settings[] = {
      {"Restart=", "Restart=on-failure"},
      {"WantedBy=", "WantedBy=multi-user.target"},
      {"StateDirectoryMode=", "StateDirectoryMode=0700"},
      {"LogsDirectoryMode=", "LogsDirectoryMode=0700"},
      {"NoNewPrivileges=", "NoNewPrivileges=yes"},
  };
  for (const auto& [key, line] : settings) EXPECT_EQ(LineStarting(unit, key), line);
  const std::string caps = LineStarting(unit, "CapabilityBoundingSet=");
  // Each capability is looked for as a substring of the one CapabilityBoundingSet line, so their
  // order does not matter.
  for (const char* cap : {"CAP_SYS_ADMIN", "CAP_NET_ADMIN", "CAP_DAC_READ_SEARCH", "CAP_LEASE"}) {
    EXPECT_NE(caps.find(cap), std::string::npos) << cap;
  }
  EXPECT_NE(LineStarting(unit, "RestrictAddressFamilies=").find("AF_NETLINK"), std::string::npos);
  // Options that would give the service a mount view with file systems read-only or replaced.
  for (const char* hidden : {"ProtectSystem=", "ProtectHome=", "PrivateTmp=", "ProtectProc="}) {
    // The empty string means the option is not set anywhere in the unit.
    EXPECT_EQ(LineStarting(unit, hidden), "") << hidden;
  }
}

// Compares the two settings field by field and tags every failure with `what`, so a mismatch names
// both the file and the variant being loaded.
void ExpectSameSettings(const TServiceSettings& a, const TServiceSettings& b,
                        const std::string& what) {
  EXPECT_EQ(a.db, b.db) << what;
  EXPECT_EQ(a.log, b.log) << what;
  EXPECT_EQ(a.collector, b.collector) << what;
  EXPECT_EQ(a.tick_ms, b.tick_ms) << what;
  EXPECT_EQ(a.connect_timeout_ms, b.connect_timeout_ms) << what;
  EXPECT_EQ(a.read_timeout_ms, b.read_timeout_ms) << what;
  EXPECT_EQ(a.upload_batches, b.upload_batches) << what;
  EXPECT_EQ(a.upload_budget_ms, b.upload_budget_ms) << what;
  EXPECT_EQ(a.keep_sent_s, b.keep_sent_s) << what;
  EXPECT_EQ(a.max_db_mb, b.max_db_mb) << what;
  EXPECT_EQ(a.enrich_rows, b.enrich_rows) << what;
  EXPECT_EQ(a.enrich_threads, b.enrich_threads) << what;
  EXPECT_EQ(a.enrich_budget_ms, b.enrich_budget_ms) << what;
  EXPECT_EQ(a.hash_max_mb, b.hash_max_mb) << what;
  EXPECT_EQ(a.log_max_bytes, b.log_max_bytes) << what;
  EXPECT_EQ(a.log_keep, b.log_keep) << what;
  EXPECT_EQ(a.replay, b.replay) << what;
}

// The sample config files show each setting at its default as a commented line: loaded as they
// are and with every such line uncommented, they give the settings they promise.
TEST(OskelSampleConfig, CommentedSettingsAreTheProgramsDefaults) {
  // The Windows sample is expected to differ from the defaults only in its db and log paths.
  TServiceSettings windows = DefaultSettings();
  windows.db = "C:\\ProgramData\\Oskel\\data.db";
  windows.log = "C:\\ProgramData\\Oskel\\log.txt";
  struct Case {
    std::string file;
    TServiceSettings expected;
    int commented;  // setting lines shown commented
  } cases[] = {
      {"packaging/linux/oskel.conf", DefaultSettings(), 16},
      {"packaging/windows/oskel.conf", windows, 14},
  };
  oskel::test::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = kSourceDir + "/" + c.file;
    const std::string text = oskel::test::ReadFile(path);
    ASSERT_FALSE(text.empty()) << path;
    TServiceSettings as_is = DefaultSettings();
    // The file is loaded over the defaults exactly as shipped. With every setting commented out,
    // the result must still equal the expected settings.
    oskel::Status st = LoadSettingsFile(path, &as_is);
    ASSERT_TRUE(st.ok()) << st.message();
    ExpectSameSettings(as_is, c.expected, c.file + " as shipped");

    // Matches "# name = value" with a lowercase underscore name, so "# tick_ms = 1000" becomes
    // "tick_ms = 1000". Prose comments do not match and stay as they are.
    const std::regex setting_line(R"(^# ([a-z_]+ = .*)$)");
    std::istringstream in(text);
    std::string line, uncommented;
    int commented = 0;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, setting_line)) {
        ++commented;
        line = m[1].str();
      }
      uncommented += line + "\n";
    }
    // The count makes sure the sample still shows each setting it is meant to, so none can
    // silently drop out of the uncommented check.
    EXPECT_EQ(commented, c.commented) << c.file;
    // One file in the shared folder is rewritten for each case before it is loaded.
    oskel::test::WriteFile(dir.File("all.conf"), uncommented);
    TServiceSettings all = DefaultSettings();
    st = LoadSettingsFile(dir.File("all.conf"), &all);
    ASSERT_TRUE(st.ok()) << c.file << ": " << st.message();
    ExpectSameSettings(all, c.expected, c.file + " with every setting uncommented");
  }
}

}  // namespace
