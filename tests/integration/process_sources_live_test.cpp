// The process monitor on each Linux kernel source in turn, the eBPF source and the netlink proc
// connector it falls back to: every exec of a storm with hostile arguments, the user of a process
// that changes uid, and the choice of source. Needs root; skips itself, saying why, otherwise.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "filter/cbprocess.h"
#include "integration/deep_folder.h"
#include "integration/process_live_support.h"
#include "monitors/process/UProcess.h"
#include "support/test_support.h"
#include "unit/process_rows.h"

namespace {

using oskel::test::BpfExpected;
using oskel::test::Field;
using oskel::test::FieldsOf;
using oskel::test::kSources;
using oskel::test::ProcessSourcesLive;
using oskel::test::RowsOf;
using oskel::test::RSource;
using oskel::test::TFields;
using oskel::test::TProcessSourceChoice;

}  // namespace

// Runs 300 processes per source, one after another: each must leave exactly a Create row then a
// Terminate row with the root user in both, and on the eBPF source also the image, exe name and
// exact command line. Every third one (i = 0, 3, …, 297, so 100 of 300) carries an extra 4096-byte
// argument.
TEST_F(ProcessSourcesLive, EveryExecOfAStormWithHostileArgumentsHasBothRowsComplete) {
  SKIP_WITHOUT_ROOT_FOR_SOURCES();
  oskel::test::TempDir dir;
  const std::string probe = dir.File("oskel true copy");
  // canonical resolves /bin/true to the real file before copying; the copy's name has blanks, so
  // image path and exe name must survive spaces.
  std::filesystem::copy_file(std::filesystem::canonical("/bin/true"), probe);
  // owner_all gives the owner read, write and execute, so root can exec the copy whatever mode the
  // copy got.
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  const std::string big(4096, 'k');
  constexpr int kProcesses = 300;
  for (const RSource& s : kSources) {
    SCOPED_TRACE(s.name);
    StartOn(s);
    // An ASSERT or GTEST_SKIP inside StartOn only leaves StartOn, so the test must return here
    // itself; the proc connector runs first, so its results stand when eBPF is skipped.
    if (IsSkipped() || HasFatalFailure()) return;
    oskel::test::TProcessStore& store = *store_;
    std::map<pid_t, std::string> spawned;  // pid -> its exact command line
    for (int i = 0; i < kProcesses; ++i) {
      std::vector<std::string> args = {probe,
                                       "say \"hi\" 'there'",
                                       "  two  spaces ",
                                       "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82",
                                       "tab\there",
                                       std::to_string(i)};
      // The big argument is all 'k's, so the expected command line below appends it unquoted.
      if (i % 3 == 0) args.push_back(big);
      // As a shell would write it: each argument with blanks or quotes in single quotes.
      std::string line = "'" + probe + "' 'say \"hi\" '\\''there'\\''' '  two  spaces ' " +
                         "'\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82' 'tab\there' " +
                         std::to_string(i);
      if (i % 3 == 0) line += " " + big;
      pid_t pid = oskel::test::Spawn(args);
      ASSERT_GT(pid, 0);
      // The pid is recorded before reaping; once reaped, the process is gone, and only its rows
      // remain to be matched.
      spawned[pid] = line;
      oskel::test::Reap(pid);
    }
    std::map<pid_t, std::vector<TFields>> rows;
    // The result is ignored: the checks below name each pid that fell short after 120 seconds.
    oskel::test::WaitUntil(
        [&] {
          for (const auto& [pid, line] : spawned) {
            // A pid that already has two rows is not queried again, so each poll rescans the store
            // only for pids still short; operator[] starts a pid with an empty vector.
            if (rows[pid].size() < 2) rows[pid] = RowsOf(store, pid);
            if (rows[pid].size() < 2) return false;
          }
          return true;
        },
        120);
    int complete = 0, user_known = 0;
    for (const auto& [pid, line] : spawned) {
      SCOPED_TRACE("pid " + std::to_string(pid));
      const std::vector<TFields>& r = rows[pid];
      // ASSERT ends the whole test at the first pid without exactly two rows.
      ASSERT_EQ(r.size(), 2u) << "a Create and a Terminate row";
      EXPECT_EQ(Field(r[0], "row"), "Create Process");
      EXPECT_EQ(Field(r[1], "row"), "Terminate Process");
      bool user = true;
      for (const TFields& f : r) {
        // Both rows must agree on the user: uid 0, name "Unix User\root" and the sid ending in
        // that uid.
        user = user && Field(f, "user") == "Unix User\\root" && Field(f, "uid") == "0" &&
               Field(f, "sid") == "S-1-22-1-0";
      }
      EXPECT_TRUE(user) << "both rows name the user, whichever source";
      user_known += user;
      const bool whole = Field(r[0], "image_path") == probe &&
                         Field(r[0], "command_line") == line && Field(r[1], "image_path") == probe;
      // The bools add as 0 or 1; these counts are only printed, not asserted.
      complete += whole && user;
      // Only the eBPF entry has an empty choice, so the stricter checks apply to it alone.
      if (!*s.choice) {
        // Captured in the kernel: nothing depends on the process still being there.
        EXPECT_EQ(Field(r[0], "image_path"), probe);
        EXPECT_EQ(Field(r[0], "exe"), "oskel true copy");
        EXPECT_EQ(Field(r[0], "command_line"), line);
        EXPECT_EQ(Field(r[1], "image_path"), probe);
      }
    }
    // Both counters must stay zero across the whole storm of 300 processes.
    const RProcessSourceStats stats = monitor_->cbfProcess->SourceStats();
    EXPECT_EQ(stats.Lost, 0u);
    EXPECT_EQ(stats.Dropped, 0u);
    std::printf(
        "[          ] %s: %d processes, %d with image + command line + user, %d with user\n",
        s.name, kProcesses, complete, user_known);
  }
}

// One pid execs twice, setpriv as root and then true as nobody; the rows must carry the uid
// current at each exec.
TEST_F(ProcessSourcesLive, AProcessThatChangesItsUidIsReportedWithTheUserOfEachExec) {
  SKIP_WITHOUT_ROOT_FOR_SOURCES();
  const char* setpriv = "/usr/bin/setpriv";
  if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux) to change uid";
  for (const RSource& s : kSources) {
    SCOPED_TRACE(s.name);
    StartOn(s);
    if (IsSkipped() || HasFatalFailure()) return;
    oskel::test::TProcessStore& store = *store_;
    // setpriv runs as root, takes the nobody account and runs true in the same process: two
    // creations under one id, then one termination.
    pid_t pid = oskel::test::Spawn({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "/bin/true", "oskel-setpriv"});
    ASSERT_GT(pid, 0);
    oskel::test::Reap(pid);
    std::vector<TFields> rows;
    oskel::test::WaitUntil(
        [&] {
          rows = RowsOf(store, pid);
          return rows.size() >= 3;
        },
        60);
    // More than three rows fails too, since WaitUntil stops as soon as three exist.
    ASSERT_EQ(rows.size(), 3u) << "two creations and a termination";
    struct Expect {
      const char* row;
      const char* image;
      const char* uid;
      const char* user;
    } expected[] = {
        {"Create Process", "/usr/bin/setpriv", "0", "Unix User\\root"},
        {"Create Process", "/usr/bin/true", "65534", "Unix User\\nobody"},
        {"Terminate Process", "/usr/bin/true", "65534", "Unix User\\nobody"},
    };
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(expected[i].row + std::string(" ") + expected[i].image);
      EXPECT_EQ(Field(rows[i], "row"), expected[i].row);
      // The proc connector may miss the image of a process already gone; the user never.
      const std::string image = Field(rows[i], "image_path");
      // An empty image is accepted only on the proc connector, whose choice string is non-empty.
      EXPECT_TRUE(image == expected[i].image || (image.empty() && *s.choice)) << image;
      EXPECT_EQ(Field(rows[i], "uid"), expected[i].uid);
      // The sid ends in the uid: 0 gives S-1-22-1-0, 65534 gives S-1-22-1-65534.
      EXPECT_EQ(Field(rows[i], "sid"), std::string("S-1-22-1-") + expected[i].uid);
      EXPECT_EQ(Field(rows[i], "user"), expected[i].user);
    }
  }
}

// Drops one capability from the calling thread's effective set while it lives; the threads
// started meanwhile (the kit's) are without it too.
class TWithoutCapability {
 public:
  // dropped_ stays false when capget or capset fails, and the destructor then leaves the
  // capabilities untouched.
  explicit TWithoutCapability(int cap) : cap_(cap) { dropped_ = Set(false); }
  ~TWithoutCapability() {
    if (dropped_) Set(true);
  }
  bool dropped() const { return dropped_; }

 private:
  bool Set(bool on) {
    // Version 3 with pid 0 addresses the calling thread and uses two data words, covering
    // capabilities 0 to 63.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    // CAP_SYS_PTRACE is 19: word 19 / 32 = 0, bit 1 << 19.
    const uint32_t bit = 1u << (cap_ % 32);
    data[cap_ / 32].effective =
        on ? data[cap_ / 32].effective | bit : data[cap_ / 32].effective & ~bit;
    // All three sets are written back as read with one effective bit changed; the permitted set
    // keeps the bit, which is what lets Set(true) restore it.
    return syscall(SYS_capset, &hdr, data) == 0;
  }
  int cap_;
  bool dropped_ = false;
};

// A fact of a process that cannot be read is unknown; the process's rows are stored all the same.
// The sensor here lacks CAP_SYS_PTRACE, so the image of a process that made itself undumpable
// cannot be read (EACCES), as of a process of another user a sensor may not inspect.
TEST_F(ProcessSourcesLive, AProcessIsStoredWhenOneOfItsFactsCannotBeRead) {
  SKIP_WITHOUT_ROOT_FOR_SOURCES();
  oskel::test::TempDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::string deep;
  // The folder is later reached through deep_fd, not by its full path.
  const int deep_fd = oskel::test::MakeDeepFolder(base, 4200, &deep);
  ASSERT_GE(deep_fd, 0);
  ASSERT_TRUE(oskel::test::CopyInto(std::filesystem::canonical("/bin/true"), deep_fd, "true"));
  // Dropped before StartOn, so the monitor threads started below inherit the reduced effective
  // set.
  TWithoutCapability no_ptrace(CAP_SYS_PTRACE);
  ASSERT_TRUE(no_ptrace.dropped());
  constexpr int kChildren = 20;
  struct RCase {
    const char* what;
    // Starts the processes and returns their ids.
    std::function<std::vector<pid_t>()> run;
  } cases[] = {
      {"an image in a folder deeper than PATH_MAX (ENAMETOOLONG)",
       [&] {
         pid_t pid = fork();
         if (pid == 0) {
           // fchdir plus a relative "./true" keeps the exec path short; if either fails the child
           // exits 127, which still yields Create/Terminate rows for its pid.
           if (fchdir(deep_fd) == 0) execl("./true", "./true", "deep", static_cast<char*>(nullptr));
           _exit(127);
         }
         oskel::test::Reap(pid);
         return std::vector<pid_t>{pid};
       }},
      {"children of a creator whose image cannot be read (EACCES)",
       [&] {
         int fds[2];
         if (pipe(fds) != 0) return std::vector<pid_t>{};
         pid_t creator = fork();
         if (creator == 0) {
           // Undumpable, the creator's image cannot be read by a sensor without CAP_SYS_PTRACE;
           // its children exec true and are read normally.
           prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
           for (int i = 0; i < kChildren; ++i) {
             pid_t child = fork();
             if (child == 0) {
               execl("/bin/true", "true", "child", static_cast<char*>(nullptr));
               _exit(127);
             }
             (void)!write(fds[1], &child, sizeof child);
             // Each child is reaped by the creator before the next fork, so at most one child is
             // alive at a time.
             waitpid(child, nullptr, 0);
           }
           usleep(300 * 1000);  // alive while the sensor looks at its children
           _exit(0);
         }
         // The parent's write end must be closed, or read never sees end of file and the loop
         // blocks after the creator exits.
         close(fds[1]);
         std::vector<pid_t> children;
         pid_t child = 0;
         while (read(fds[0], &child, sizeof child) == sizeof child) children.push_back(child);
         close(fds[0]);
         oskel::test::Reap(creator);
         return children;
       }},
  };
  for (const RSource& s : kSources) {
    SCOPED_TRACE(s.name);
    StartOn(s);
    // break, not return, so the deep folder is still closed and removed below.
    if (IsSkipped() || HasFatalFailure()) break;
    for (const RCase& c : cases) {
      SCOPED_TRACE(c.what);
      const std::vector<pid_t> pids = c.run();
      // Empty only when pipe fails, as the first case always returns one pid.
      ASSERT_FALSE(pids.empty());
      std::map<pid_t, std::vector<TFields>> rows;
      oskel::test::WaitUntil(
          [&] {
            for (pid_t pid : pids) {
              if (rows[pid].size() < 2) rows[pid] = RowsOf(*store_, pid);
              if (rows[pid].size() < 2) return false;
            }
            return true;
          },
          30);
      int stored = 0;
      for (pid_t pid : pids) {
        const std::vector<TFields>& r = rows[pid];
        EXPECT_EQ(r.size(), 2u) << "pid " << pid << ": a Create and a Terminate row";
        // A pid without both rows is already reported and left out of the stored count.
        if (r.size() != 2) continue;
        EXPECT_EQ(Field(r[0], "row"), "Create Process");
        EXPECT_EQ(Field(r[0], "user"), "Unix User\\root") << "the other facts are there";
        ++stored;
      }
      std::printf("[          ] %s, %s: %d of %zu processes stored\n", s.name, c.what, stored,
                  pids.size());
    }
  }
  close(deep_fd);
  oskel::test::RemoveDeepFolder(base);
}

// Description rules for the component used directly: empty before start and after stop, and a
// single line that names the source and any reason for falling back.
TEST_F(ProcessSourcesLive, TheSourceInUseAndTheReasonForAFallbackAreOneLine) {
  SKIP_WITHOUT_ROOT_FOR_SOURCES();
  {
    TProcessSourceChoice choice("proc-connector");
    TcbfCBProcess kit;
    kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    // No source runs before StartFilter, so the description is empty.
    EXPECT_EQ(kit.SourceDescription(), "") << "not started";
    kit.StartFilter(5000);
    const std::string d = kit.SourceDescription();
    EXPECT_EQ(d.rfind("netlink proc connector", 0), 0u) << d;
    EXPECT_NE(d.find("eBPF not used: OSKEL_PROCESS_SOURCE=proc-connector"), std::string::npos) << d;
    kit.StopFilter();
    EXPECT_EQ(kit.SourceDescription(), "");
  }
  // The inner choice was restored at the end of its block; this one lets the component pick.
  TProcessSourceChoice choice("");
  TcbfCBProcess kit;
  kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
  kit.StartFilter(5000);
  const std::string d = kit.SourceDescription();
  // The fallback reason, when present, must share the line with the source name.
  EXPECT_EQ(d.find('\n'), std::string::npos);
  std::string why;
  // Skips only when the source is not eBPF and BpfExpected finds the build or kernel cannot have
  // it; any other non-eBPF source fails below.
  if (d.rfind("eBPF", 0) != 0 && !BpfExpected(d, &why)) GTEST_SKIP() << "eBPF source: " << why;
  EXPECT_EQ(d.rfind("eBPF", 0), 0u) << "the kernel has BTF and the sensor runs as root: " << d;
}
