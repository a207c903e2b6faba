// The kit's file component on the scripted backend: rules and their flags, what is never reported,
// the originator, refused lines, and the component's life.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/cbmonitor.h"
#include "filter/scripted/script_feed.h"
#include "support/test_support.h"

namespace {

// This is the product key handed to Initialize; StartNeedsInitializeAndStopEndsDelivery shows that
// an empty key is refused.
constexpr char kProduct[] = "{713CC6CE-B3E2-4fd9-838D-E28F558F6866}";

// A JSON string literal's body for a path (backslashes doubled).
std::string JsonBody(const std::string& text) {
  // Only backslash and double quote are escaped, so D:\a becomes D:\\a; the paths used here hold
  // no control characters.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Builds one script line. The extra text is raw JSON members appended after FileName, such as
// "Position":4096, so it must already be valid JSON.
std::string Line(const std::string& event, const std::string& path, const std::string& extra = "") {
  return "{\"event\":\"" + event + "\",\"FileName\":\"" + JsonBody(path) + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

class FileKitTest : public ::testing::Test {
 protected:
  void SetUp() override { SetKitBackend(TKitBackend::Scripted); }
  // The kit is destroyed first, while the scripted backend it started on is still selected. The
  // own-file list is then emptied so no later test inherits it.
  void TearDown() override {
    kit_.reset();
    SetKitBackend(TKitBackend::Platform);
    SetKitOwnFiles({});
  }

  // A started component whose handlers record "<Event> <FileName> <Position> <originator>".
  void Start() {
    // Write also records the byte count and Create the desired access, so later expectations can
    // check those parameters as well as the originator.
    kit_ = std::make_unique<TcbfCBMonitor>();
    kit_->OnNotifyWriteFile = [this](TcbfCBMonitor* k, const std::string& f, int64_t pos,
                                     int32_t bytes, int32_t, int32_t, int32_t, int32_t&) {
      seen_.push_back("Write " + f + " " + std::to_string(pos) + " " +
                      std::to_string(k->GetOriginatorProcessId()) + " " + std::to_string(bytes));
    };
    kit_->OnNotifyReadFile = [this](TcbfCBMonitor* k, const std::string& f, int64_t pos, int32_t,
                                    int32_t, int32_t, int32_t, int32_t&) {
      seen_.push_back("Read " + f + " " + std::to_string(pos) + " " +
                      std::to_string(k->GetOriginatorProcessId()));
    };
    kit_->OnNotifyCreateFile = [this](TcbfCBMonitor* k, const std::string& f, int32_t access,
                                      int32_t, int32_t, int32_t, int32_t, int32_t, int32_t&) {
      seen_.push_back("Create " + f + " " + std::to_string(access) + " " +
                      std::to_string(k->GetOriginatorProcessId()));
    };
    kit_->OnNotifyDeleteFile = [this](TcbfCBMonitor* k, const std::string& f, int32_t&) {
      seen_.push_back("Delete " + f + " " + std::to_string(k->GetOriginatorProcessId()));
    };
    kit_->Initialize(kProduct);
    kit_->StartFilter();
  }

  // An ASSERT failure here returns from Feed only; the test goes on, and its later expectations
  // show the effect.
  void Feed(const std::string& line) {
    oskel::Status s = FeedScriptLine(line);
    ASSERT_TRUE(s.ok()) << line << ": " << s.message();
  }

  std::unique_ptr<TcbfCBMonitor> kit_;
  std::vector<std::string> seen_;
};

// Masks compare without case, so "*.EXE" joins the "*.exe" rule and each new flag is added to that
// same rule. Rules keep the order in which their masks were first added. An empty mask, zero flags
// and a flag bit the component does not know are all refused.
TEST_F(FileKitTest, AddingAMaskAgainAddsItsFlagToTheSameRule) {
  Start();
  EXPECT_TRUE(kit_->AddFilterRule("*.exe", FS_NE_WRITE));
  EXPECT_TRUE(kit_->AddFilterRule("*.*", FS_NE_READ));
  EXPECT_TRUE(kit_->AddFilterRule("*.EXE", FS_NE_CREATE));  // mask case is ignored
  EXPECT_TRUE(kit_->AddFilterRule("*.exe", FS_NE_DELETE));
  EXPECT_TRUE(kit_->AddFilterRule("*.exe", FS_NE_READ));
  EXPECT_FALSE(kit_->AddFilterRule("", FS_NE_WRITE));
  EXPECT_FALSE(kit_->AddFilterRule("*.dll", 0));
  EXPECT_FALSE(kit_->AddFilterRule("*.dll", 0x2000));  // no flag the component knows

  std::vector<RFileFilterRule> rules = kit_->FilterRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Mask, "*.exe");
  EXPECT_EQ(rules[0].Flags, 269);
  EXPECT_EQ(rules[1].Mask, "*.*");
  EXPECT_EQ(rules[1].Flags, FS_NE_READ);
}

// Only the file's name is matched, without case, and only against rules that carry the event's
// flag. That is why the read of setup.exe stays silent although its name matches.
TEST_F(FileKitTest, AnEventIsRaisedOnlyWhenARuleWithItsFlagMatchesTheName) {
  Start();
  kit_->AddFilterRule("*.exe", FS_NE_WRITE | FS_NE_CREATE);
  kit_->AddFilterRule("*.*", FS_NE_DELETE);
  struct Case {
    std::string line;
    bool raised;
  } cases[] = {
      {Line("NotifyWriteFile", "D:\\tools\\setup.exe"), true},
      {Line("NotifyWriteFile", "/opt/tools/SETUP.EXE"), true},
      {Line("NotifyWriteFile", "D:\\tools\\setup.exe.txt"), false},
      {Line("NotifyWriteFile", "/opt/exe.d/readme"), false},    // the folder's name does not count
      {Line("NotifyReadFile", "D:\\tools\\setup.exe"), false},  // no rule carries the read flag
      {Line("NotifyCreateFile", "/home/a/b.exe"), true},
      {Line("NotifyCreateFile", "/home/a/b.dll"), false},
      {Line("NotifyDeleteFile", "/home/a/README"), true},  // "*.*" matches a name without a dot
      {Line("NotifyDeleteFile", "D:\\x\\y.txt"), true},
  };
  for (const Case& c : cases) {
    seen_.clear();
    Feed(c.line);
    EXPECT_EQ(seen_.size(), c.raised ? 1u : 0u) << c.line;
  }
}

// Each path is fed as a write and as a delete, once with this process as originator and once with
// another. The listed own files are dropped only when the sensor itself touches them, and only by
// exact name, so data.db-journal.bak is reported. /proc, /sys and /dev are dropped for everyone
// and matched as whole components, so /procfs and /device.txt are reported. /dev/shm is reported,
// while /dev/shmem is not.
TEST_F(FileKitTest, NeverReportsTheSensorsOwnAccessesToItsFilesNorKernelViews) {
#ifdef _WIN32
  GTEST_SKIP() << "the kernel views (/proc, /sys, /dev) and the POSIX paths are Linux facts";
#endif
  oskel::test::TempDir dir;
  SetKitOwnFiles({dir.File("data.db"), dir.File("data.db-wal"), dir.File("log.txt")});
  Start();
  kit_->AddFilterRule("*.*", FS_NE_ALL);
  // The sensor's files as a source names them: absolute, links resolved, the platform's form.
  const std::filesystem::path real = std::filesystem::canonical(dir.path());
  auto in_dir = [&](const char* name) { return (real / name).string(); };
  const std::string self = "\"OriginatorProcessId\":" + std::to_string(KitCurrentProcessId());
  const std::string other = "\"OriginatorProcessId\":" + std::to_string(KitCurrentProcessId() + 1);
  struct Case {
    std::string path;
    bool by_sensor_reported, by_other_reported;
  } cases[] = {
      {in_dir("data.db"), false, true},
      {in_dir("data.db-wal"), false, true},
      {in_dir("log.txt"), false, true},
      {in_dir("data.db-journal.bak"), true, true},
      {"/proc/1/status", false, false},
      {"/sys/kernel/notes", false, false},
      {"/dev/null", false, false},
      {"/proc", false, false},
      {"/dev/shm/payload", true, true},  // a tmpfs any program may drop files in
      {"/dev/shmem", false, false},
      {"/procfs/a", true, true},
      {"/device.txt", true, true},
      {"/system/x", true, true},
  };
  for (const Case& c : cases) {
    for (const auto& [originator, reported] :
         {std::pair{self, c.by_sensor_reported}, {other, c.by_other_reported}}) {
      for (const char* event : {"NotifyWriteFile", "NotifyDeleteFile"}) {
        seen_.clear();
        Feed(Line(event, c.path, originator));
        EXPECT_EQ(seen_.size(), reported ? 1u : 0u) << event << " " << c.path << " " << originator;
      }
    }
  }
}

// Position, BytesToWrite and DesiredAccess reach the handler's parameters, and absent fields read
// as 0. The originator is accepted as a JSON number or as a numeric string like "77". Once the
// handler returns, GetOriginatorProcessId is 0 again.
TEST_F(FileKitTest, ParametersAndOriginatorReachTheHandlerAndOnlyWhileItRuns) {
  Start();
  kit_->AddFilterRule("*.*", FS_NE_ALL);
  Feed(Line("NotifyWriteFile", "D:\\a.dat",
            "\"Position\":4096,\"BytesToWrite\":512,\"OriginatorProcessId\":4312"));
  Feed(Line("NotifyReadFile", "/a/b", "\"OriginatorProcessId\":\"77\""));
  Feed(Line("NotifyCreateFile", "/a/c", "\"DesiredAccess\":1179785"));
  Feed(Line("NotifyDeleteFile", "/a/d", "\"OriginatorProcessId\":1"));
  EXPECT_EQ(seen_, (std::vector<std::string>{"Write D:\\a.dat 4096 4312 512", "Read /a/b 0 77",
                                             "Create /a/c 1179785 0", "Delete /a/d 1"}));
  EXPECT_EQ(kit_->GetOriginatorProcessId(), 0u);
}

// A line whose FileName is missing or is not a string is refused, with a message that names
// FileName. A handler that throws turns into a failed status carrying the exception's text.
TEST_F(FileKitTest, RefusesALineWithoutAFileNameAndReportsAFailingHandler) {
  Start();
  kit_->AddFilterRule("*.*", FS_NE_ALL);
  for (const std::string& bad : {std::string("{\"event\":\"NotifyWriteFile\"}"),
                                 std::string("{\"event\":\"NotifyDeleteFile\",\"FileName\":7}")}) {
    oskel::Status s = FeedScriptLine(bad);
    EXPECT_FALSE(s.ok()) << bad;
    EXPECT_NE(s.message().find("FileName"), std::string::npos) << s.message();
  }
  kit_->OnNotifyCreateFile = [](TcbfCBMonitor*, const std::string&, int32_t, int32_t, int32_t,
                                int32_t, int32_t, int32_t,
                                int32_t&) { throw std::runtime_error("disk full"); };
  oskel::Status s = FeedScriptLine(Line("NotifyCreateFile", "/a/b"));
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("disk full"), std::string::npos) << s.message();
  // Only this delete is recorded, because the create handler was replaced by one that throws and
  // adds nothing to seen_.
  Feed(Line("NotifyDeleteFile", "/a/b"));  // the component still delivers afterwards
  EXPECT_EQ(seen_.size(), 1u);
}

// A script is fed to its end: every refused line is reported with its number and reason, and a
// hostile nesting (a million '[', 200,000 nested objects) is a refused line, not a crash.
TEST_F(FileKitTest, AScriptReportsEveryBadLineAndSurvivesDeepNesting) {
  Start();
  kit_->AddFilterRule("*.*", FS_NE_ALL);
  std::string nested_objects;
  for (int i = 0; i < 200000; ++i) nested_objects += "{\"a\":";
  nested_objects += "1" + std::string(200000, '}');
  struct Case {
    std::string line;
    const char* why;  // nullptr: delivered
  } cases[] = {
      {Line("NotifyDeleteFile", "/a/1"), nullptr},
      {std::string(1000000, '['), "nested deeper"},
      {nested_objects, "nested deeper"},
      {Line("NotifyDeleteFile", "/a/2", "\"Deep\":" + std::string(40, '[') + std::string(40, ']')),
       "nested deeper"},
      {"{\"event\":\"NotifyDeleteFile\",", "not JSON"},
      {"# a comment", nullptr},
      {"{\"event\":\"NoSuchEvent\"}", "NoSuchEvent"},
      {Line("NotifyDeleteFile", "/a/3", "\"Flat\":[[1,2],{\"b\":[3]}]"), nullptr},
  };
  oskel::test::TempDir dir;
  const std::string path = dir.File("script.jsonl");
  std::string text;
  for (const Case& c : cases) text += c.line + "\n";
  oskel::test::WriteFile(path, text);

  int fed = 0;
  std::vector<std::string> reported;
  const oskel::Status st =
      FeedScriptFile(path, &fed, [&](const std::string& bad) { reported.push_back(bad); });
  EXPECT_EQ(fed, 2);
  EXPECT_EQ(seen_, (std::vector<std::string>{"Delete /a/1 0", "Delete /a/3 0"}));
  std::vector<std::string> expected;
  // Each report must start with path:N: with N counted from 1, for example script.jsonl:2: for the
  // million '['.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].why != nullptr) expected.push_back(path + ":" + std::to_string(i + 1) + ": ");
  }
  ASSERT_EQ(reported.size(), expected.size());
  for (size_t i = 0, r = 0; i < std::size(cases); ++i) {
    if (cases[i].why == nullptr) continue;
    EXPECT_EQ(reported[r].rfind(expected[r], 0), 0u) << reported[r];
    EXPECT_NE(reported[r].find(cases[i].why), std::string::npos) << reported[r];
    ++r;
  }
  // The whole run fails, and its status gives the count of refused lines and names the first one.
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("5 bad lines"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find(path + ":2:"), std::string::npos) << st.message();
}

// Initialize must come before StartFilter, and an empty key makes Initialize throw. The cached-IO
// setting can be changed before the filter starts.
TEST_F(FileKitTest, StartNeedsInitializeAndStopEndsDelivery) {
  kit_ = std::make_unique<TcbfCBMonitor>();
  EXPECT_THROW(kit_->StartFilter(), ECBFilter);
  EXPECT_THROW(kit_->Initialize(""), ECBFilter);
  EXPECT_FALSE(kit_->Active());
  EXPECT_FALSE(kit_->ProcessCachedIORequests());
  kit_->SetProcessCachedIORequests(true);
  EXPECT_TRUE(kit_->ProcessCachedIORequests());

  Start();
  kit_->StartFilter();  // again: harmless
  EXPECT_TRUE(kit_->Active());
  kit_->AddFilterRule("*.*", FS_NE_WRITE);
  Feed(Line("NotifyWriteFile", "/a"));
  kit_->StopFilter();
  EXPECT_FALSE(kit_->Active());
  // After StopFilter a fed line gets a failed status and reaches no handler, so /b is never
  // recorded.
  EXPECT_FALSE(FeedScriptLine(Line("NotifyWriteFile", "/b")).ok());
  EXPECT_EQ(kit_->FilterRules().size(), 1u);  // rules outlive a stop

  kit_->StartFilter();
  Feed(Line("NotifyWriteFile", "/c"));
  kit_.reset();  // the destructor stops the filter
  // With the kit destroyed, feeding fails as well, and /d never reaches seen_.
  EXPECT_FALSE(FeedScriptLine(Line("NotifyWriteFile", "/d")).ok());
  EXPECT_EQ(seen_, (std::vector<std::string>{"Write /a 0 0 0", "Write /c 0 0 0"}));
}

}  // namespace
