// The oskel program as a user meets it: clear one-line errors, a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "linux/tools_unprivileged.h"
#include "support/sanitizer.h"
#include "support/test_support.h"

namespace {

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

struct Result {
  int code;
  std::string err;
};

// Runs `args` through the shell with stderr captured (stdout dropped).
Result RunOskel(const std::string& args, const std::string& err_file) {
  std::string cmd = kOskel + " " + args + " >/dev/null 2>" + err_file + " </dev/null";
  int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, oskel::test::ReadFile(err_file)};
}

size_t CountLines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(OskelCli, BadInputGivesOneClearLineAndNonZeroExit) {
  oskel::test::TempDir dir;
  oskel::test::WriteFile(dir.File("not.db"), std::string(4096, 'z'));
  oskel::test::WriteFile(dir.File("bad.conf"), "tick_ms = soon\n");
  oskel::test::WriteFile(dir.File("file"), "x");
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {"status --db " + dir.File("missing.db"), "no database at"},
      {"init --db " + dir.File("not.db"), "cannot open the database"},
      {"init --db " + dir.File("file") + "/sub/data.db", "cannot open the database"},
      {"run --config " + dir.File("bad.conf"), "not a number"},
      {"run --db " + dir.File("d.db") + " --log " + dir.File("file") + "/log.txt",
       "cannot write the log"},
      {"run --collector ftp://x --db " + dir.File("d.db"), "collector"},
      {"replay " + dir.File("no-script.jsonl") + " --db " + dir.File("d.db"), "no script at"},
  };
  for (const Case& c : cases) {
    Result r = RunOskel(c.args, dir.File("err.txt"));
    EXPECT_NE(r.code, 0) << c.args;
    EXPECT_EQ(CountLines(r.err), 1u) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
  }
  Result r = RunOskel("frobnicate", dir.File("err.txt"));
  EXPECT_NE(r.code, 0);
}

TEST(OskelCli, InitCreatesAnOwnerOnlyDatabaseAndStatusReadsIt) {
  oskel::test::TempDir dir;
  const std::string db = dir.File("state/data.db");
  ASSERT_EQ(RunOskel("init --db " + db, dir.File("err.txt")).code, 0);
  struct stat st{};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string out_file = dir.File("out.txt");
  int status = std::system((kOskel + " status --db " + db + " >" + out_file).c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out = oskel::test::ReadFile(out_file);
  EXPECT_NE(out.find("pending 0, complete 0, sent 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Process"), std::string::npos) << out;
  // A new database watches the executable set, and says so.
  EXPECT_NE(out.find("\nfile rules: the executable set (Filter 1)\n"), std::string::npos) << out;
}

// The default store's modification time, or "none".
std::string DefaultStoreStamp() {
  struct stat st{};
  if (stat("/var/lib/oskel/data.db", &st) != 0) return "none";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// A setting flag means the same before the command as after it, or is refused: never a silent
// default store.
TEST(OskelCli, SettingFlagsCountWhereverTheyStand) {
  oskel::test::TempDir dir;
  const std::string script = dir.File("one.jsonl");
  oskel::test::WriteFile(script,
                         R"({"event":"ProcessCreation","ProcessId":7,"ImageFileName":"/bin/x"})"
                         "\n");
  struct Case {
    std::string args;     // {d}: a fresh folder of the case
    std::string creates;  // a file the command must make in it ("" for none)
    std::string refused;  // the error it must give instead ("" for none)
  } cases[] = {
      {"--db {d}/a.db init", "a.db", ""},
      {"--db {d}/b.db --log {d}/b.log replay " + script, "b.log", ""},
      {"--log {d}/c.log replay " + script + " --db {d}/c.db", "c.db", ""},
      {"--config {d}/missing.conf init --db {d}/e.db", "", "missing.conf"},
      {"--log {d}/f.log init --db {d}/f.db", "", "--log has no meaning for `oskel init`"},
      {"--tick-ms 500 status --db {d}/g.db", "", "--tick-ms has no meaning for `oskel status`"},
  };
  const std::string default_before = DefaultStoreStamp();
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = dir.File("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string args = c.args;
    for (size_t at; (at = args.find("{d}")) != std::string::npos;) args.replace(at, 3, folder);
    Result r = RunOskel(args, dir.File("err.txt"));
    if (c.refused.empty()) {
      EXPECT_EQ(r.code, 0) << args << "\n" << r.err;
      EXPECT_EQ(access((folder + "/" + c.creates).c_str(), F_OK), 0) << args << ": no " << c.creates;
    } else {
      EXPECT_NE(r.code, 0) << args;
      EXPECT_NE(r.err.find(c.refused), std::string::npos) << args << "\n" << r.err;
    }
  }
  // None of them fell back on the default store.
  EXPECT_EQ(DefaultStoreStamp(), default_before);
}

TEST(OskelCli, RunStopsCleanlyOnSigtermWithinASecond) {
  oskel::test::TempDir dir;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execl(kOskel.c_str(), kOskel.c_str(), "run", "--db", dir.File("data.db").c_str(), "--log",
          dir.File("log.txt").c_str(), "--tick-ms", "100000", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let it start
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  const std::chrono::seconds bound(oskel::test::kSanitizerSlowdown);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - sent > 5 * bound) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "oskel run did not stop within " << (5 * bound).count() << " s of SIGTERM";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, bound);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without root neither kernel source can start; the monitors carry on without them, and the log
// and the console say why in one line each.
TEST(OskelCli, WithoutRootTheLogSaysWhichSourcesCannotStart) {
  oskel::test::TempDir dir;
  // The folder is given to "nobody" when the test runs as root: the sensor refuses a folder that
  // other users can write.
  if (geteuid() == 0) ASSERT_EQ(chown(dir.path().c_str(), oskel::test::kNobody, oskel::test::kNobody), 0);
  const std::string log = dir.File("log.txt");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    if (geteuid() == 0 && !oskel::test::DropToNobody()) _exit(126);
    execl(kOskel.c_str(), kOskel.c_str(), "run", "--db", dir.File("data.db").c_str(), "--log",
          log.c_str(), "--tick-ms", "100000", static_cast<char*>(nullptr));
    _exit(127);
  }
  const char* expected[] = {"process source: netlink proc connector needs root",
                            "file filter: fanotify needs root"};
  auto logged = [&] {
    const std::string text = oskel::test::ReadFile(log);
    for (const char* e : expected) {
      if (text.find(e) == std::string::npos) return false;
    }
    return true;
  };
  for (int i = 0; i < 500 && !logged(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(logged()) << oskel::test::ReadFile(log);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no source is no reason to stop";
}

}  // namespace
