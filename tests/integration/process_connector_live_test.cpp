// The process monitor on the netlink proc connector (the eBPF source set aside), with the real
// store and the real identity and hash helpers. Needs root; skips itself, saying why, otherwise.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filter/cbprocess.h"
#include "integration/process_live_support.h"
#include "linux/tools_unprivileged.h"
#include "monitors/process/UProcess.h"
#include "support/test_support.h"
#include "unit/process_rows.h"

namespace {

using oskel::test::FileDigest;

using oskel::test::Field;
using oskel::test::FieldsOf;
using oskel::test::Reap;
using oskel::test::Spawn;
using oskel::test::WaitUntil;

// The macro expands to a bare if statement, so it only checks that the effective uid is 0 and
// never probes CAP_NET_ADMIN itself; a root process without that capability still runs the test.
#define SKIP_UNLESS_ROOT()                                                           \
  if (geteuid() != 0) {                                                              \
    GTEST_SKIP() << "needs root: the netlink proc connector requires CAP_NET_ADMIN"; \
  }

// A kit component that records what it reports about processes.
class TWitness {
 public:
  // The two handlers are assigned before Config, Initialize and StartFilter, so they are in place
  // once the filter runs. own_requests picks FilterOwnRequests, which OwnRequestsOnlyWhenAskedFor
  // compares across two witnesses.
  explicit TWitness(bool own_requests) {
    // Only the pid and the image are kept; the other arguments, the int32_t reference included,
    // are left untouched. The maps are guarded by mu because the test reads them while the kit
    // keeps reporting.
    kit.OnProcessCreation = [this](TcbfCBProcess*, uint32_t pid, uint32_t, uint32_t, uint32_t,
                                   const std::string&, const std::string& image, bool,
                                   const std::string&, int32_t&) {
      std::lock_guard<std::mutex> g(mu);
      created[pid] = image;
    };
    kit.OnProcessTermination = [this](TcbfCBProcess* s, uint32_t pid, const std::string&,
                                      int32_t&) {
      // GetProcessName is called before mu is taken, so the kit is never queried under the witness
      // lock. Its answer is what the kit still knows of the process inside its own termination.
      const std::string image = s->GetProcessName(pid);
      std::lock_guard<std::mutex> g(mu);
      ended[pid] = image;
    };
    kit.Config(own_requests ? "FilterOwnRequests=true" : "FilterOwnRequests=false");
    kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    kit.StartFilter(5000);
    kit.AddFilteredProcessByName("*.*", false);
  }
  bool Created(pid_t pid) {
    std::lock_guard<std::mutex> g(mu);
    return created.count(static_cast<uint32_t>(pid)) != 0;
  }
  bool Ended(pid_t pid) {
    std::lock_guard<std::mutex> g(mu);
    return ended.count(static_cast<uint32_t>(pid)) != 0;
  }
  // What GetProcessName answered inside the termination handler of `pid`.
  std::string EndedImage(uint32_t pid) {
    std::lock_guard<std::mutex> g(mu);
    // count is checked before operator[], so a pid without a termination gets the placeholder
    // instead of an empty entry being inserted into ended.
    return ended.count(pid) ? ended[pid] : "(no termination)";
  }

  TcbfCBProcess kit;
  std::mutex mu;
  // Keyed by pid alone: if a pid were reused by a later process, the newer report would overwrite
  // the older one.
  std::map<uint32_t, std::string> created, ended;  // pid -> image as reported
};

// The stored rows of one event kind, by pid.
std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> RowsByPid(
    oskel::test::TProcessStore& store, const std::string& name) {
  // When two rows of the same kind carry the same pid, the one later in store.Rows() replaces the
  // earlier. std::stoul throws if the pid field is empty or not a number.
  std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> out;
  for (const oskel::test::RStoredRow& r : store.Rows()) {
    if (r.name != name) continue;
    auto fields = FieldsOf(r.data);
    out[static_cast<uint32_t>(std::stoul(Field(fields, "pid")))] = std::move(fields);
  }
  return out;
}

class ProcessConnectorLive : public ::testing::Test {
 protected:
  // SetUp selects the platform backend before any test body builds a TProcess or a TWitness.
  void SetUp() override { SetKitBackend(TKitBackend::Platform); }
  // As a fixture member, the proc-connector choice holds for the whole test, from construction
  // until the fixture is destroyed.
  oskel::test::TProcessSourceChoice source_{"proc-connector"};
};

}  // namespace

TEST_F(ProcessConnectorLive, EveryShortLivedProcessTheKernelReportedGetsItsRows) {
  SKIP_UNLESS_ROOT();
  oskel::test::TProcessStore store;
  store.SetProcessConfig(2, 2);
  TProcess monitor(store.db());
  monitor.startfilter();
  ASSERT_TRUE(monitor.cbfProcess->Active()) << "the real source did not start";
  // With FilterOwnRequests=true the witness is told about the processes this test spawns, which
  // makes it the record of what the kernel delivered.
  TWitness witness(true);

  constexpr int kProcesses = 300;
  std::map<uint32_t, std::string> spawned;  // pid -> its command line
  for (int i = 0; i < kProcesses; ++i) {
    const std::string arg = "oskel-storm-" + std::to_string(i);
    pid_t pid = Spawn({"/bin/true", arg});
    ASSERT_GT(pid, 0);
    spawned[static_cast<uint32_t>(pid)] = "/bin/true " + arg;
    // Reaping each child right after spawning it keeps at most one of them alive at a time, so
    // their short lives stay separate.
    Reap(pid);
  }
  // Returns true only when the predicate holds for every spawned pid; with an empty map it would
  // return true at once.
  auto all = [&](auto has) {
    for (const auto& [pid, cmd] : spawned) {
      if (!has(pid)) return false;
    }
    return true;
  };
  // Only the witness's terminations are waited for, up to 60 s. Its handlers only record, so a
  // slow consumer of the monitor cannot be what delays them.
  EXPECT_TRUE(WaitUntil([&] { return all([&](uint32_t p) { return witness.Ended(p); }); }, 60))
      << "a listener that only records did not see every process";
  std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> created, ended;
  // The result is ignored on purpose: the per-pid ASSERTs below report exactly which rows are
  // missing. A pid the witness never saw created needs no rows.
  WaitUntil(
      [&] {
        created = RowsByPid(store, "Create Process");
        ended = RowsByPid(store, "Terminate Process");
        return all([&](uint32_t p) {
          return !witness.Created(p) || (created.count(p) && ended.count(p));
        });
      },
      120);

  int image_missed = 0;
  for (const auto& [pid, cmd] : spawned) {
    SCOPED_TRACE("pid " + std::to_string(pid));
    // Processes whose creation the witness never saw are skipped, so rows are demanded only for
    // what the kernel reported.
    if (!witness.Created(static_cast<pid_t>(pid))) continue;
    ASSERT_TRUE(created.count(pid)) << "no creation row for a process the kernel reported";
    ASSERT_TRUE(ended.count(pid)) << "no termination row for a process the kernel reported";
    const auto& c = created[pid];
    // The user comes from the fork and the uid changes the kit tracked, not from /proc: known
    // although the process is gone, on both rows.
    for (const char* kind : {"creation", "termination"}) {
      // The first letter of kind selects the row: 'c' gives the creation row, anything else the
      // termination row.
      const auto& row = *kind == 'c' ? c : ended[pid];
      EXPECT_EQ(Field(row, "sid"), "S-1-22-1-0") << kind;
      EXPECT_EQ(Field(row, "user"), "Unix User\\root") << kind;
      EXPECT_EQ(Field(row, "uid"), "0") << kind;
    }
    // Read at exec time, or gone already (then the kit read nothing, and the row says so). The
    // process may also end between the reads of its image and of its command line.
    if (Field(c, "image_path").empty()) {
      ++image_missed;
      EXPECT_EQ(Field(c, "command_line"), "");
    } else {
      EXPECT_EQ(Field(c, "image_path"), "/usr/bin/true");
      EXPECT_EQ(Field(c, "exe"), "true");
      const std::string got = Field(c, "command_line");
      // cmd is "/bin/true " followed by the argument. An empty result is allowed because the
      // process may end between the read of its image and that of its command line.
      EXPECT_TRUE(got == cmd || got.empty()) << got;
      EXPECT_EQ(Field(ended[pid], "image_path"), "/usr/bin/true")
          << "the kit remembers the image until the termination";
    }
    // The witness read /proc on its own: inside its termination handler GetProcessName gives the
    // image its own creation carried.
    std::string witnessed;
    {
      std::lock_guard<std::mutex> g(witness.mu);
      // created is public, so it is read under witness.mu directly. operator[] cannot insert here,
      // since the pid was checked as created above.
      witnessed = witness.created[pid];
    }
    EXPECT_EQ(witness.EndedImage(pid), witnessed) << "GetProcessName inside the termination";
    EXPECT_EQ(Field(c, "parent_image_path"),
              std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(Field(c, "ppid"), std::to_string(getpid()));
    // Once its termination has been handled, the witness kit answers an empty name for the pid.
    EXPECT_EQ(witness.kit.GetProcessName(pid), "") << "forgotten after its termination";
  }
  const RProcessSourceStats stats = monitor.cbfProcess->SourceStats();
  // Even 300 back-to-back processes must leave the source with nothing lost or dropped.
  EXPECT_EQ(stats.Lost, 0u);
  EXPECT_EQ(stats.Dropped, 0u);
  std::printf(
      "[          ] %d processes, %d gone before their image could be read; source: "
      "received %llu, delivered %llu\n",
      kProcesses, image_missed, static_cast<unsigned long long>(stats.Received),
      static_cast<unsigned long long>(stats.Delivered));
}

TEST_F(ProcessConnectorLive, OneProgramsCreateAndTerminateRows) {
  SKIP_UNLESS_ROOT();
  oskel::test::TempDir dir;
  const std::string probe = dir.File("oskel-probe");
  // A uniquely named copy lets image_path and exe identify this probe rather than the system
  // shell. canonical resolves /bin/sh's link first, so the real binary is copied.
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), probe);  // dash on Debian
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);

  oskel::test::TProcessStore store;
  store.SetProcessConfig(2, 2);
  TProcess monitor(store.db());
  monitor.startfilter();
  ASSERT_TRUE(monitor.cbfProcess->Active());

  // The shell stays while sleep runs (the ": " keeps it from replacing itself), so the handler
  // finds the process alive; the last argument only travels in the command line.
  const std::string odd = "say \"hi\"\t\xC3\xA9t\xC3\xA9 back\\slash";
  pid_t pid = Spawn({probe, "-c", "sleep 0.5; :", odd});
  ASSERT_GT(pid, 0);
  Reap(pid);
  std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> created, ended;
  ASSERT_TRUE(WaitUntil(
      [&] {
        created = RowsByPid(store, "Create Process");
        ended = RowsByPid(store, "Terminate Process");
        return created.count(static_cast<uint32_t>(pid)) && ended.count(static_cast<uint32_t>(pid));
      },
      60))
      << "no Create/Terminate rows for the probe";

  // The probe is unchanged since the copy, so digests taken now must match what the kit computed
  // when the process ran.
  const std::string md5 = FileDigest("MD5", probe, true);
  const std::string sha1 = FileDigest("SHA1", probe, true);
  const std::string sha256 = FileDigest("SHA256", probe, false);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const auto& c = created[static_cast<uint32_t>(pid)];
  const std::vector<std::pair<std::string, std::string>> expect_create = {
      {"command_line", probe + " -c 'sleep 0.5; :' '" + odd + "'"},
      {"image_path", probe},
      {"exe", "oskel-probe"},
      {"current_working_directory", dir.path() + "/"},
      {"md5_hash", md5},
      {"pid", std::to_string(pid)},
      {"sha1_hash", sha1},
      {"sha256_hash", sha256},
      {"parent_image_path", std::filesystem::read_symlink("/proc/self/exe").string()},
      {"parent_exe", std::filesystem::read_symlink("/proc/self/exe").filename().string()},
      {"ppid", std::to_string(getpid())},
      {"host_name", host},
      {"integrity_level", "Unknown"},
      {"sid", "S-1-22-1-0"},
      {"user", "Unix User\\root"},
      {"uid", "0"},
      {"signature_valid", "not signed"},
      {"signer", "none"},
  };
  for (const auto& [key, value] : expect_create) EXPECT_EQ(Field(c, key), value) << key;
  // Eighteen fields are checked by value; the total of 29 catches any field that is added or
  // removed.
  EXPECT_EQ(c.size(), 29u);

  // The termination row repeats the image and its digests but stores "nil" for command_line and
  // ppid.
  const auto& t = ended[static_cast<uint32_t>(pid)];
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"image_path", probe},
                                                        {"exe", "oskel-probe"},
                                                        {"md5_hash", md5},
                                                        {"sha1_hash", sha1},
                                                        {"sha256_hash", sha256},
                                                        {"pid", std::to_string(pid)},
                                                        {"command_line", "nil"},
                                                        {"ppid", "nil"},
                                                        {"signer", "none"}}) {
    EXPECT_EQ(Field(t, key), value) << key;
  }
  // The termination row carries 26 fields, three fewer than the creation row.
  EXPECT_EQ(t.size(), 26u);

  // The stored text escapes the quote, the tab and the backslash; é stays as it is.
  bool found = false;
  for (const oskel::test::RStoredRow& r : store.Rows()) {
    if (r.name == "Create Process" &&
        r.data.find("\"pid\":\"" + std::to_string(pid) + "\"") != std::string::npos) {
      found = true;
      // The expected text ends with the closing single quote of the shell quoting followed by the
      // escaped field's closing double quote.
      EXPECT_NE(r.data.find(R"(say \"hi\"\t)"
                            "\xC3\xA9t\xC3\xA9"
                            R"( back\\slash'")"),
                std::string::npos)
          << r.data;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ProcessConnectorLive, OwnRequestsOnlyWhenAskedFor) {
  SKIP_UNLESS_ROOT();
  TWitness quiet(false);
  TWitness asking(true);
  pid_t pid = Spawn({"/bin/true", "oskel-own"});
  ASSERT_GT(pid, 0);
  Reap(pid);
  // Only the asking witness can be waited on; for the quiet one, absence is the expected outcome.
  ASSERT_TRUE(WaitUntil([&] { return asking.Ended(pid); }, 30));
  // Both components saw the same kernel messages; the quiet one has handled them by now too, or
  // soon: give it the same chance before concluding.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(asking.Created(pid));
  EXPECT_FALSE(quiet.Created(pid)) << "a process the sensor created was reported";
  EXPECT_FALSE(quiet.Ended(pid));
}

TEST_F(ProcessConnectorLive, WithoutRootStartFilterSaysWhy) {
  // The lambda's return value becomes code: 1 if StartFilter succeeded without root, 0 if it threw
  // the expected message, 2 for any other ECBFilter message.
  int code = oskel::test::RunUnprivileged([] {
    try {
      TcbfCBProcess kit;
      kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
      kit.StartFilter(2000);
      return 1;
    } catch (const ECBFilter& e) {
      return std::string(e.what()).find("needs root (CAP_NET_ADMIN)") != std::string::npos ? 0 : 2;
    }
  });
  // -1 from RunUnprivileged means the switch to the nobody account itself failed, so no result
  // about root can be drawn.
  ASSERT_NE(code, -1) << "could not drop to the nobody account";
  EXPECT_EQ(code, 0) << "1: it started without root; 2: the error does not say root is needed";
}
