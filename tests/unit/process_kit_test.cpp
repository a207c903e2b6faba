// The kit's process component driven through the scripted backend: rules, image memory, own
// requests, handler context, configuration and life cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "filter/cbprocess.h"
#include "filter/cbprocess_source.h"
#include "filter/scripted/script_feed.h"
#include "json/json_text.h"

namespace {

using oskel::json::Quote;

// Builds one scripted ProcessCreation line as a single JSON object. The image goes through Quote,
// so backslashes in Windows paths arrive escaped. extra is pasted verbatim before the closing
// brace, so it must begin with a comma, e.g. R"(,"CommandLine":"env -i")".
std::string CreationLine(uint32_t pid, uint32_t parent, const std::string& image,
                         const std::string& extra = "") {
  return R"({"event":"ProcessCreation","ProcessId":)" + std::to_string(pid) +
         R"(,"ParentProcessId":)" + std::to_string(parent) + R"(,"ImageFileName":)" + Quote(image) +
         extra + "}";
}

// Builds a ProcessTermination line that carries only the pid unless extra adds members. Without an
// ImageFileName, the kit has to name the process from what it remembered at its creation.
std::string TerminationLine(uint32_t pid, const std::string& extra = "") {
  return R"({"event":"ProcessTermination","ProcessId":)" + std::to_string(pid) + extra + "}";
}

// One handler call as the handler saw it, with what the kit answered inside it.
struct RCall {
  // True for a creation call. A termination record leaves ppid, cpid, ctid, image, named and
  // command_line at their zero or empty values.
  bool creation = false;
  uint32_t pid = 0, ppid = 0, cpid = 0, ctid = 0;
  std::string name, image;
  bool named = false;
  std::string command_line;
  std::string name_inside;  // GetProcessName(pid) during the handler
  uint32_t originator = 0;  // GetOriginatorProcessId() during the handler
};

// Each test gets a started component on the scripted backend with both handlers recording into
// calls_. No filter rule is registered, so nothing is delivered until the test adds one.
class ScriptedProcessKit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is chosen before Initialize and StartFilter so the component binds to the
    // scripted feed. TearDown puts the platform backend back for the tests that follow.
    SetKitBackend(TKitBackend::Scripted);
    kit_.OnProcessCreation = [this](TcbfCBProcess* s, uint32_t pid, uint32_t ppid, uint32_t cpid,
                                    uint32_t ctid, const std::string& name,
                                    const std::string& image, bool named, const std::string& cmd,
                                    int32_t&) {
      // The name and originator are asked inside the handler because the kit answers them for the
      // event being handled. Outside a handler GetOriginatorProcessId returns 0, as a later test
      // checks.
      Record({true, pid, ppid, cpid, ctid, name, image, named, cmd, s->GetProcessName(pid),
              s->GetOriginatorProcessId()});
    };
    kit_.OnProcessTermination = [this](TcbfCBProcess* s, uint32_t pid, const std::string& name,
                                       int32_t&) {
      Record({false, pid, 0, 0, 0, name, "", false, "", s->GetProcessName(pid),
              s->GetOriginatorProcessId()});
    };
    // Initialize needs a non-empty string, since an empty one throws ECBFilter. It must come
    // before StartFilter, which otherwise throws.
    kit_.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    kit_.StartFilter(5000);
  }
  void TearDown() override {
    // StopFilter runs before the backend is reset. A second StopFilter is harmless, so tests that
    // already stopped the component still tear down.
    kit_.StopFilter();
    SetKitBackend(TKitBackend::Platform);
  }

  // on_call_ runs before the lock and before the push, so a hook that throws leaves that call
  // unrecorded; AHandlerThatThrowsLosesOnlyItsEvent relies on this. The mutex is there because
  // handlers may run on several feeder threads at once.
  void Record(RCall call) {
    if (on_call_) on_call_(call);
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so a test can inspect the calls while other threads are
  // still adding to them.
  std::vector<RCall> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void Feed(const std::string& line) {
    oskel::Status s = FeedScriptLine(line);
    // ASSERT_TRUE inside a helper returns only from this helper, not from the calling test. The
    // failure is still recorded, with the rejected line and the status message.
    ASSERT_TRUE(s.ok()) << line << ": " << s.message();
  }

  TcbfCBProcess kit_;
  // Optional per-test hook that sees every recorded call; it stays empty unless a test sets it.
  std::function<void(const RCall&)> on_call_;
  std::mutex mu_;
  std::vector<RCall> calls_;
};

}  // namespace

// A rule is checked against the image's file name, ignoring case. A plain name must equal it, a
// rule starting with a dot must be a suffix of it, and ? and * are wildcards. The whole path also
// counts. "*.*" matches even an empty image, which no other rule here does.
TEST(ProcessKitRules, NamesSuffixesAndMasksAgainstTheImageFileName) {
  struct Case {
    const char* rule;
    const char* image;
    bool match;
  } cases[] = {
      {"cmd.exe", "C:\\Windows\\System32\\cmd.exe", true},
      {"cmd.exe", "C:\\Windows\\System32\\CMD.EXE", true},
      {"cmd.exe", "C:\\tools\\xcmd.exe", false},
      {"cmd.exe", "C:\\cmd.exe\\other.exe", false},  // a folder's name does not count
      {".exe", "C:\\setup\\SETUP.EXE", true},
      {".exe", "C:\\setup\\setup.exe.txt", false},
      {".exe", "/usr/bin/exe", false},
      {".lnk", "C:\\Users\\a\\Desktop\\x.lnk", true},
      {"*.*", "", true},  // also a process whose image is unknown
      {"*.*", "/usr/bin/true", true},
      {"s?t*", "/usr/sbin/setcap", true},
      {"s?t*", "/usr/sbin/sshd", false},
      {"true", "/usr/bin/true", true},
      {"true", "/usr/bin/truex", false},
      {"/usr/bin/true", "/usr/bin/true", true},  // the whole path names the image too
      {".dll", "", false},
      {"rar.exe", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessRuleMatches(c.rule, c.image), c.match) << c.rule << " vs " << c.image;
  }
}

// With no rule registered, neither a creation nor a termination reaches a handler.
TEST_F(ScriptedProcessKit, NoRuleNoEvent) {
  Feed(CreationLine(10, 1, "C:\\Windows\\System32\\cmd.exe"));
  Feed(TerminationLine(10));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ScriptedProcessKit, CreationCarriesTheLineAndItsDefaults) {
  kit_.AddFilteredProcessByName("*.*", false);
  // With no creator members, cpid and ctid both default to the parent 3. The originator follows
  // the creator, so it is 3 as well.
  Feed(CreationLine(7, 3, "C:\\Windows\\System32\\cmd.exe"));
  // The explicit CreatingProcessId 9 and CreatingThreadId 11 replace the defaults while ppid stays
  // 3. The name is cut at the last slash, giving "env".
  Feed(CreationLine(8, 3, "/usr/bin/env",
                    R"(,"CreatingProcessId":9,"CreatingThreadId":11,"CommandLine":"env -i")"));
  // Without ImageFileName the ProcessName member becomes the image. Without ParentProcessId the
  // parent is 0.
  Feed(R"({"event":"ProcessCreation","ProcessId":12,"ProcessName":"notepad.exe"})");
  std::vector<RCall> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);

  EXPECT_EQ(calls[0].pid, 7u);
  EXPECT_EQ(calls[0].ppid, 3u);
  EXPECT_EQ(calls[0].cpid, 3u) << "the creator defaults to the parent";
  EXPECT_EQ(calls[0].ctid, 3u);
  EXPECT_EQ(calls[0].name, "cmd.exe");
  EXPECT_EQ(calls[0].image, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_TRUE(calls[0].named);
  EXPECT_EQ(calls[0].command_line, "");
  EXPECT_EQ(calls[0].originator, 3u) << "a creation originates from its creator";

  EXPECT_EQ(calls[1].ppid, 3u);
  EXPECT_EQ(calls[1].cpid, 9u);
  EXPECT_EQ(calls[1].ctid, 11u);
  EXPECT_EQ(calls[1].name, "env");
  EXPECT_EQ(calls[1].command_line, "env -i");
  EXPECT_EQ(calls[1].originator, 9u);

  EXPECT_EQ(calls[2].image, "notepad.exe");
  EXPECT_EQ(calls[2].ppid, 0u);
}

TEST_F(ScriptedProcessKit, TerminationNamesTheImageTheCreationTaught) {
  // ".exe" is a suffix rule, so it matches both images below.
  kit_.AddFilteredProcessByName(".exe", false);
  Feed(CreationLine(40, 4, "C:\\apps\\tool.exe"));
  Feed(CreationLine(41, 4, "C:\\apps\\other.exe"));
  // The kit keeps the image of each created process and answers GetProcessName for it outside any
  // handler too.
  EXPECT_EQ(kit_.GetProcessName(40), "C:\\apps\\tool.exe") << "a live process, outside events";

  // The termination line has no image. The handler still gets the name "tool.exe", the file name
  // of the remembered path. The originator of a termination is the terminating pid, 40.
  Feed(TerminationLine(40));
  std::vector<RCall> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[2].creation);
  EXPECT_EQ(calls[2].pid, 40u);
  EXPECT_EQ(calls[2].name, "tool.exe");
  EXPECT_EQ(calls[2].name_inside, "C:\\apps\\tool.exe") << "answered while the event runs";
  EXPECT_EQ(calls[2].originator, 40u);

  // Only 40 is dropped from memory after its termination; 41 was never terminated and is still
  // answered.
  EXPECT_EQ(kit_.GetProcessName(40), "") << "forgotten once its termination was handled";
  EXPECT_EQ(kit_.GetProcessName(41), "C:\\apps\\other.exe");
  EXPECT_EQ(kit_.GetOriginatorProcessId(), 0u) << "outside a handler";
}

TEST_F(ScriptedProcessKit, TerminationRulesUseTheRememberedImage) {
  // This rule is on the file name only, so the termination of 50 can only match through its
  // remembered image.
  kit_.AddFilteredProcessByName("tool.exe", false);
  Feed(CreationLine(50, 4, "C:\\apps\\tool.exe"));
  Feed(TerminationLine(50, R"(,"ImageFileName":"C:\\apps\\renamed.bin")"));  // memory wins
  Feed(TerminationLine(51, R"(,"ImageFileName":"D:\\x\\tool.exe")"));  // unknown: line's image
  Feed(TerminationLine(52));                                           // unknown, no image
  std::vector<RCall> calls = Calls();
  // There are three calls: the creation of 50 and the terminations of 50 and 51. 52 has no image
  // at all and matches no rule.
  ASSERT_EQ(calls.size(), 3u);
  // calls[1] is the termination of 50, named by the remembered image rather than by renamed.bin.
  EXPECT_EQ(calls[1].name_inside, "C:\\apps\\tool.exe");
  EXPECT_EQ(calls[2].pid, 51u);
  EXPECT_EQ(calls[2].name_inside, "D:\\x\\tool.exe");
}

TEST_F(ScriptedProcessKit, IncludeChildrenFollowsTheDescendants) {
  // IncludeChildren on the launcher rule makes every descendant of a matched process match too,
  // whatever its image, down any number of generations.
  kit_.AddFilteredProcessByName("launcher.exe", true);
  kit_.AddFilteredProcessByName("cmd.exe", false);
  Feed(CreationLine(100, 1, "C:\\launcher.exe"));
  Feed(CreationLine(101, 100, "C:\\child.bin"));       // child: included
  Feed(CreationLine(102, 101, "C:\\grandchild.bin"));  // grandchild: included
  Feed(CreationLine(103, 1, "C:\\unrelated.bin"));     // not
  Feed(CreationLine(200, 1, "C:\\cmd.exe"));
  Feed(CreationLine(201, 200, "C:\\cmdchild.bin"));  // cmd.exe's rule has no IncludeChildren
  // 102 was tracked as a descendant, so its termination is delivered as well and closes the
  // expected list.
  Feed(TerminationLine(102));
  std::vector<uint32_t> pids;
  for (const RCall& c : Calls()) pids.push_back(c.pid);
  // The expected order is launcher 100, child 101, grandchild 102, cmd.exe 200, then the
  // termination of 102. 103 and 201 never match.
  EXPECT_EQ(pids, (std::vector<uint32_t>{100, 101, 102, 200, 102}));
}

TEST_F(ScriptedProcessKit, OwnRequestsOnlyWhenAskedFor) {
  kit_.AddFilteredProcessByName("*.*", false);
  // This is the pid the kit treats as its own. Creations of this pid, and of processes it created,
  // count as own requests.
  const uint32_t self = KitCurrentProcessId();
  Feed(CreationLine(self, 1, "/opt/oskel/oskel"));   // the sensor itself
  Feed(CreationLine(300, self, "/usr/bin/helper"));  // a process the sensor created
  Feed(TerminationLine(300));
  // With FilterOwnRequests at its default, none of these is delivered: the sensor's own creation,
  // its child's creation, or that child's termination.
  EXPECT_TRUE(Calls().empty());

  // Config with a bare name reads the setting back as text; with name=value it sets it.
  EXPECT_EQ(kit_.Config("FilterOwnRequests"), "false");
  kit_.Config("FilterOwnRequests=true");
  Feed(CreationLine(301, self, "/usr/bin/helper"));
  Feed(TerminationLine(301));
  // After the switch, both the creation and the termination of the sensor's child 301 are
  // delivered.
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(ScriptedProcessKit, OriginatorFromTheLine) {
  kit_.AddFilteredProcessByName("*.*", false);
  // An OriginatorProcessId member replaces the default originator, which is the creator for a
  // creation and the pid itself for a termination.
  Feed(CreationLine(60, 2, "C:\\a.exe", R"(,"OriginatorProcessId":777)"));
  Feed(TerminationLine(60, R"(,"OriginatorProcessId":778)"));
  std::vector<RCall> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].originator, 777u);
  EXPECT_EQ(calls[1].originator, 778u);
}

TEST_F(ScriptedProcessKit, MalformedLinesAreRefusedAndLoseNothingElse) {
  kit_.AddFilteredProcessByName("*.*", false);
  // None of these lines has a usable ProcessId: it is missing, negative, a string, 4294967296 (one
  // past the largest uint32), or absent from a termination.
  for (const char* line : {R"({"event":"ProcessCreation","ImageFileName":"C:\\a.exe"})",
                           R"({"event":"ProcessCreation","ProcessId":-1})",
                           R"({"event":"ProcessCreation","ProcessId":"abc"})",
                           R"({"event":"ProcessCreation","ProcessId":4294967296})",
                           R"({"event":"ProcessTermination"})"}) {
    oskel::Status s = FeedScriptLine(line);
    EXPECT_FALSE(s.ok()) << line;
    EXPECT_NE(s.message().find("ProcessId"), std::string::npos) << s.message();
  }
  // A good line after the refused ones is the only call. So the refused lines delivered nothing
  // and left the component working.
  Feed(CreationLine(61, 2, "C:\\a.exe"));
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(ScriptedProcessKit, AHandlerThatThrowsLosesOnlyItsEvent) {
  kit_.AddFilteredProcessByName("*.*", false);
  on_call_ = [](const RCall& c) {
    // Throws for the creation of 13 only, before Record stores it.
    if (c.creation && c.pid == 13) throw std::runtime_error("handler broke");
  };
  // The handler's exception comes back as a failed status carrying its message, not as an
  // exception out of FeedScriptLine.
  oskel::Status s = FeedScriptLine(CreationLine(13, 1, "C:\\a.exe"));
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("handler broke"), std::string::npos) << s.message();
  Feed(CreationLine(14, 1, "C:\\b.exe"));
  Feed(TerminationLine(13));           // the kit still learnt the image of the failed event
  std::vector<RCall> calls = Calls();  // the failed call recorded nothing
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].pid, 13u);
  EXPECT_EQ(calls[1].name_inside, "C:\\a.exe");
  // The throwing handler counts as one handler error and not as a delivery. Delivered 2 counts the
  // creation of 14 and the termination of 13.
  EXPECT_EQ(kit_.SourceStats().HandlerErrors, 1u);
  EXPECT_EQ(kit_.SourceStats().Delivered, 2u);
}

TEST_F(ScriptedProcessKit, StopFilterFromAHandlerIsRefused) {
  kit_.AddFilteredProcessByName("*.*", false);
  std::string error;
  // Calls StopFilter from inside the handler. The kit refuses it with an ECBFilter whose message
  // names StopFilter.
  on_call_ = [&](const RCall&) {
    try {
      kit_.StopFilter();
    } catch (const ECBFilter& e) {
      error = e.what();
    }
  };
  Feed(CreationLine(15, 1, "C:\\a.exe"));
  EXPECT_NE(error.find("StopFilter"), std::string::npos);
  // The refused call leaves the component running.
  EXPECT_TRUE(kit_.Active());
}

TEST_F(ScriptedProcessKit, RulesKeepTheirFirstPlaceAndGainIncludeChildren) {
  kit_.AddFilteredProcessByName("cmd.exe", false);
  kit_.AddFilteredProcessByName(".exe", false);
  // This is the first rule again up to case. No new entry is added; the first entry keeps its
  // place and spelling, and its IncludeChildren turns true.
  kit_.AddFilteredProcessByName("CMD.EXE", true);
  std::vector<RProcessFilterRule> rules = kit_.FilteredProcesses();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Name, "cmd.exe");
  EXPECT_TRUE(rules[0].IncludeChildren);
  EXPECT_EQ(rules[1].Name, ".exe");
  // An empty rule name is refused.
  EXPECT_THROW(kit_.AddFilteredProcessByName("", false), ECBFilter);
}

TEST_F(ScriptedProcessKit, NoHandlerRunsOnceStopFilterReturned) {
  kit_.AddFilteredProcessByName("*.*", false);
  // stopped is set only after StopFilter has returned, so any handler that sees it true ran after
  // the return.
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  // A handler still running (or starting) once StopFilter has returned sees `stopped`.
  on_call_ = [&](const RCall&) {
    // The short sleep keeps handlers in flight across the StopFilter call, widening the window the
    // test probes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (stopped) ++after_stop;
  };
  std::atomic<bool> run{true};
  std::vector<std::thread> feeders;
  for (int t = 0; t < 3; ++t) {
    // The three feeders use disjoint pid bands: 1000, 101000 and 201000, each plus i modulo 50000.
    // t is captured by value because the loop variable keeps changing.
    feeders.emplace_back([&, t] {
      for (uint32_t i = 0; run; ++i) {
        (void)FeedScriptLine(CreationLine(1000 + t * 100000 + i % 50000, 1, "C:\\a.exe"));
      }
    });
  }
  while (Calls().size() < 30) std::this_thread::yield();
  // By the time StopFilter is called at least 30 calls are recorded, so handlers are running
  // concurrently with it.
  kit_.StopFilter();
  stopped = true;
  // Feeding continues for 20 ms after the stop, so lines arriving at a stopped component are
  // exercised too.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run = false;
  for (auto& f : feeders) f.join();
  EXPECT_EQ(after_stop.load(), 0);
  EXPECT_FALSE(kit_.Active());
  EXPECT_FALSE(FeedScriptLine(CreationLine(5, 1, "C:\\a.exe")).ok())
      << "a stopped component no longer takes lines";
}

// Config trims spaces and ignores case in both the name and the value, and reads "1" as true. A
// bad value, an unknown name or empty text throws and leaves the setting unchanged. That is why
// value_after stays "true" from the "=1" case onward. Config works on a component that is neither
// initialised nor started.
TEST(ProcessKitLife, ConfigInitializeAndStartRefuseBadUse) {
  TcbfCBProcess kit;
  struct Case {
    const char* text;
    bool throws;
    const char* value_after;
  } cases[] = {
      {"FilterOwnRequests=true", false, "true"},
      {" filterownrequests = FALSE ", false, "false"},
      {"FilterOwnRequests=1", false, "true"},
      {"FilterOwnRequests=maybe", true, "true"},
      {"Bogus=1", true, "true"},
      {"", true, "true"},
  };
  for (const Case& c : cases) {
    if (c.throws) {
      EXPECT_THROW(kit.Config(c.text), ECBFilter) << c.text;
    } else {
      // A successful set returns an empty string.
      EXPECT_EQ(kit.Config(c.text), "") << c.text;
    }
    EXPECT_EQ(kit.Config("FilterOwnRequests"), c.value_after) << c.text;
  }

  SetKitBackend(TKitBackend::Scripted);
  EXPECT_THROW(kit.StartFilter(5000), ECBFilter) << "not initialised";
  EXPECT_THROW(kit.Initialize(""), ECBFilter);
  kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
  // A component that is initialised but not started is not active.
  EXPECT_FALSE(kit.Active());
  kit.StartFilter(5000);
  EXPECT_TRUE(kit.Active());
  kit.StopFilter();
  kit.StopFilter();  // harmless
  EXPECT_FALSE(kit.Active());
  SetKitBackend(TKitBackend::Platform);
}

TEST(ProcessKitLife, DestroyingAStartedComponentUnregistersItsEvents) {
  // A started component that goes out of scope stops and unregisters, so the scripted feed refuses
  // the next line.
  SetKitBackend(TKitBackend::Scripted);
  {
    TcbfCBProcess kit;
    kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    kit.StartFilter(5000);
    // With no rule, the termination is still accepted even though nothing is delivered; ok only
    // says the line was taken.
    EXPECT_TRUE(FeedScriptLine(TerminationLine(5)).ok());
  }
  EXPECT_FALSE(FeedScriptLine(TerminationLine(5)).ok());
  SetKitBackend(TKitBackend::Platform);
}

// The uid the kit keeps of each process, as a platform source feeds it: from the processes alive
// at the start, the forks and the uid changes in the system's order, and what the source read at
// the exec, which may already be later than the exec itself.
TEST(ProcessKitUsers, TrackedFromForksAndUidChangesInTheSystemsOrder) {
  TcbfCBProcess kit;
  // The handlers do nothing; the test reads the events that TState fills in.
  kit.OnProcessCreation = [](TcbfCBProcess*, uint32_t, uint32_t, uint32_t, uint32_t,
                             const std::string&, const std::string&, bool, const std::string&,
                             int32_t&) {};
  kit.OnProcessTermination = [](TcbfCBProcess*, uint32_t, const std::string&, int32_t&) {};
  TcbfCBProcess::TState state(&kit);
  // active and rules are set on the state directly, without Initialize or StartFilter.
  state.active = true;
  state.rules = {{"*.*", false}};
  // These processes are alive at the start: 100 with uid 1000 known, 101 with no uid known. The
  // cases can therefore fork from a parent of either kind.
  state.Seen({100, 1, "/usr/bin/bash", true, 1000});
  state.Seen({101, 1, "/usr/sbin/sshd", false, 0});

  // Marks an absent value in the table, since a uid itself is unsigned.
  constexpr int kNone = -1;
  struct Case {
    const char* what;
    uint32_t parent;     // forks the child when not 0
    int change_to;       // a uid change of the child before its exec
    int read_at_exec;    // the uid the source read at the exec
    int at_creation;     // the uid the creation carries
    int change_after;    // a uid change after the exec, before the exit
    int at_termination;  // the uid the termination carries
  } cases[] = {
      {"inherited from the parent; a later read loses", 100, kNone, 0, 1000, kNone, 1000},
      {"changed before the exec (setpriv)", 100, 65534, 1000, 65534, kNone, 65534},
      {"changed after the exec: the creation keeps the exec's", 100, kNone, kNone, 1000, 0, 0},
      {"parent's uid unknown: the read counts", 101, kNone, 33, 33, kNone, 33},
      {"no fork seen: the read counts", 0, kNone, 1000, 1000, kNone, 1000},
      {"nothing known at all", 0, kNone, kNone, kNone, kNone, kNone},
      {"nothing known, then a change", 0, kNone, kNone, kNone, 7, 7},
  };
  // Each case takes a fresh pid, 501 to 507, so no tracked state carries over between cases.
  uint32_t pid = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++pid;
    // A parent of 0 means no fork is seen, so the kit has no inherited uid for the child.
    if (c.parent) state.Forked(c.parent, c.parent, pid);
    // A change before the exec wins over the read. In the second case 65534 is kept although the
    // source read 1000.
    if (c.change_to != kNone) state.UserChanged(pid, static_cast<uint32_t>(c.change_to));
    RExecFacts f;
    f.ProcessId = pid;
    f.ImageKnown = true;
    f.ImageFileName = "/usr/bin/true";
    f.UserKnown = c.read_at_exec != kNone;
    // The uid read at the exec counts only when nothing is tracked. The first case inherits 1000
    // from 100 and ignores the read 0. The fourth case, forked from 101 whose uid is unknown,
    // takes the read 33.
    f.UserId = f.UserKnown ? static_cast<uint32_t>(c.read_at_exec) : 0;
    RProcessEvent created;
    ASSERT_TRUE(state.Executed(f, &created));
    EXPECT_EQ(created.UserKnown, c.at_creation != kNone);
    if (c.at_creation != kNone) EXPECT_EQ(created.UserId, static_cast<uint32_t>(c.at_creation));
    // A change after the exec does not alter the creation already built, but the termination
    // carries it. In the third case the creation has 1000 and the termination 0.
    if (c.change_after != kNone) state.UserChanged(pid, static_cast<uint32_t>(c.change_after));
    RProcessEvent ended;
    ASSERT_TRUE(state.Exited(pid, "", 0, &ended));
    EXPECT_EQ(ended.UserKnown, c.at_termination != kNone);
    if (c.at_termination != kNone) EXPECT_EQ(ended.UserId, static_cast<uint32_t>(c.at_termination));
    uint32_t uid = 0;
    EXPECT_FALSE(state.UserOf(pid, &uid)) << "forgotten with the process";
  }
  state.UserChanged(9999, 5);  // a process the kit does not know stays unknown
  uint32_t uid = 0;
  EXPECT_FALSE(state.UserOf(9999, &uid));
  // After lost events the memory is rebuilt: a known process takes the uid it has now.
  state.Resync({{100, 1, "/usr/bin/bash", true, 0}});
  // Resync replaces the uid 1000 that Seen gave 100 with the 0 it reports now.
  ASSERT_TRUE(state.UserOf(100, &uid));
  EXPECT_EQ(uid, 0u);
}

TEST_F(ScriptedProcessKit, UserIdFromTheLineIsKeptUntilTheTermination) {
  // The start values are the opposite of the expected ones, so a handler that never ran shows up
  // as a failure.
  uint32_t created_uid = 1, ended_uid = 1;
  bool created_known = false, ended_known = true;
  on_call_ = [&](const RCall& c) {
    (c.creation ? created_known : ended_known) =
        kit_.GetProcessUserId(c.pid, c.creation ? created_uid : ended_uid);
  };
  kit_.AddFilteredProcessByName("*.*", false);
  // A UserId given as the JSON string "1000" is accepted.
  Feed(CreationLine(42, 1, "/usr/bin/id", R"(,"UserId":"1000")"));
  uint32_t outside = 0;
  // The uid is known outside handlers while the process is live.
  EXPECT_TRUE(kit_.GetProcessUserId(42, outside));
  EXPECT_EQ(outside, 1000u);
  Feed(TerminationLine(42));
  EXPECT_TRUE(created_known);
  EXPECT_TRUE(ended_known);
  EXPECT_EQ(created_uid, 1000u);
  EXPECT_EQ(ended_uid, 1000u);
  EXPECT_FALSE(kit_.GetProcessUserId(42, outside)) << "forgotten after its termination";
  Feed(CreationLine(43, 1, "/usr/bin/id"));
  EXPECT_FALSE(created_known) << "a line without UserId names no user";
  // A negative UserId is refused.
  EXPECT_FALSE(FeedScriptLine(CreationLine(44, 1, "/usr/bin/id", R"(,"UserId":-1)")).ok());
}

// Inside a creation handler the creator's image is the one the kit knew when the process was
// created, although the creator ended (and was forgotten) before the handler ran; the file the
// exec ran goes with each event, the termination's being the last exec's.
TEST(ProcessKitImages, TheCreatorsImageAndTheExecutedFileTravelWithTheEvents) {
  TcbfCBProcess kit;
  TcbfCBProcess::TState state(&kit);  // what the component's getters ask
  std::vector<std::string> seen;      // what the handlers asked the kit
  kit.OnProcessCreation = [&](TcbfCBProcess*, uint32_t pid, uint32_t, uint32_t creator, uint32_t,
                              const std::string&, const std::string& image, bool,
                              const std::string&, int32_t&) {
    oskel::RExecutedFile file;
    // FileOf is asked inside the handler, at Raise time, after the process has exited; the answer
    // comes from what travelled with the event.
    const bool known = state.FileOf(pid, &file);
    seen.push_back("create " + image + " by " + state.ImageOf(creator) + " file " +
                   (known ? std::to_string(file.inode) : "-"));
  };
  kit.OnProcessTermination = [&](TcbfCBProcess*, uint32_t pid, const std::string&, int32_t&) {
    oskel::RExecutedFile file;
    const bool known = state.FileOf(pid, &file);
    seen.push_back("end " + state.ImageOf(pid) + " file " +
                   (known ? std::to_string(file.inode) : "-"));
  };
  state.active = true;
  state.rules = {{"*.*", false}};
  state.Seen({100, 1, "/usr/bin/bash", true, 0});
  // Builds and runs one exec. A parent of 0 means no parent is known, and an inode of 0 means no
  // file identity. Only the inode varies in File here; size 100 and mtime 5 stay fixed.
  auto exec = [&](uint32_t pid, const char* image, uint64_t inode, uint32_t parent = 0) {
    RExecFacts f;
    f.ProcessId = pid;
    f.ParentKnown = parent != 0;
    f.ParentProcessId = parent;
    f.ImageKnown = true;
    f.ImageFileName = image;
    f.FileKnown = inode != 0;
    f.File = {inode, 100, 5};
    RProcessEvent ev;
    EXPECT_TRUE(state.Executed(f, &ev));
    return ev;
  };
  // bash forks sh, which runs `exec x`; bash ends before either creation is handled.
  state.Forked(100, 100, 200);
  RProcessEvent sh = exec(200, "/usr/bin/dash", 11);
  RProcessEvent x = exec(200, "/opt/x", 12);
  RProcessEvent bash_end, x_end;
  // Both processes exit before any event is raised. bash_end is built but never raised.
  ASSERT_TRUE(state.Exited(100, "", 0, &bash_end));
  ASSERT_TRUE(state.Exited(200, "", 0, &x_end));
  // A process whose fork the kit missed takes its creator's image at the exec; none known: "".
  state.Seen({300, 1, "/usr/sbin/cron", false, 0});
  // The fork of 301 was missed, but its parent 300 is known from Seen. So at the exec its
  // creator's image is cron.
  RProcessEvent unseen = exec(301, "/usr/bin/true", 0, 300);
  // 399 is unknown, so the creator's image is the empty string, shown as "by  file -".
  RProcessEvent orphan = exec(302, "/usr/bin/true", 0, 399);
  // Events are raised only now, after their processes ended. Both creations name bash as the
  // creator, with files 11 and 12. The termination carries the last exec's file, 12. The two later
  // creations have no file.
  for (const RProcessEvent* ev : {&sh, &x, &x_end, &unseen, &orphan}) state.Raise(*ev);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "create /usr/bin/dash by /usr/bin/bash file 11",
                      "create /opt/x by /usr/bin/bash file 12", "end /opt/x file 12",
                      "create /usr/bin/true by /usr/sbin/cron file -",
                      "create /usr/bin/true by  file -"}));
  oskel::RExecutedFile file;
  EXPECT_FALSE(state.FileOf(200, &file)) << "forgotten with the process";
}
