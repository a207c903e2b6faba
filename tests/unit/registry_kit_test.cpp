// The kit's registry component on the scripted backend: rules, handles, contexts, originators,
// refused lines and serialised delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "filter/cbregistry.h"
#include "filter/scripted/script_feed.h"

namespace {

// The doubled backslashes are JSON escapes. Once the script parser unescapes them, the key name
// has single backslashes, which is the form the seen_ check in
// AnEventIsRaisedOnlyForKeysWhoseRulesCarryItsFlag expects.
const std::string kRunKey =
    "\\\\REGISTRY\\\\MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\"
    "CurrentVersion\\\\Run";  // as JSON text
// A key that contains no "CurrentVersion\Run", so no rule added by Start matches it and no line on
// it may raise an event.
const std::string kOtherKey = "\\\\REGISTRY\\\\MACHINE\\\\SOFTWARE\\\\Classes";

struct TTag : TKitContext {
  explicit TTag(std::string n) : name(std::move(n)) {}
  std::string name;
};

// Appends the members after a comma only when there are any. For example, Line("CloseKey",
// "\"KeyHandle\":7") gives {"event":"CloseKey","KeyHandle":7}.
std::string Line(const std::string& event, const std::string& members) {
  return "{\"event\":\"" + event + "\"" + (members.empty() ? "" : "," + members) + "}";
}

class RegistryKitTest : public ::testing::Test {
 protected:
  // The scripted backend must be selected before any component is built, so that FeedScriptLine
  // drives it.
  void SetUp() override { SetKitBackend(TKitBackend::Scripted); }
  // kit_ is destroyed while the scripted backend is still selected; only then does the backend go
  // back to Platform.
  void TearDown() override {
    kit_.reset();
    SetKitBackend(TKitBackend::Platform);
  }

  // A started component whose open handler tags every key with its name; `setup` may replace
  // handlers before the start.
  void Start(int64_t run_flags, bool serialize = true,
             const std::function<void(TcbfCBRegistry&)>& setup = {}) {
    // Assigning kit_ destroys a component left by an earlier Start in the same test before the new
    // one is initialised and started.
    kit_ = std::make_unique<TcbfCBRegistry>();
    kit_->SetSerializeEvents(serialize);
    // Only a weak_ptr to the tag is kept here, so the context lives only as long as the kit holds
    // it; tests read opened_[i].expired() to see whether the kit has released it.
    kit_->OnBeforeOpenKey = [this](TcbfCBRegistry*, const std::string& name, int32_t, int64_t&,
                                   TKitContextRef&, int32_t&, TKitContextRef& context, bool& stop,
                                   int32_t&) {
      auto tag = std::make_shared<TTag>(name);
      opened_.push_back(tag);
      context = tag;
      // Lets a test ask the kit to end events for this handle from the open onwards.
      stop = stop_at_open_;
    };
    kit_->OnAfterSetValue = [this](TcbfCBRegistry* sender, const TKitContextRef& context,
                                   int32_t& status, bool&, bool&, int32_t&) {
      auto* tag = dynamic_cast<TTag*>(context.get());
      seen_.push_back(std::string(tag ? tag->name : "<none>") + "|" + std::to_string(status) + "|" +
                      std::to_string(sender->GetOriginatorProcessId()) + "|" +
                      sender->GetOriginatorProcessName());
    };
    // Each entry in cleaned_ is one context released by the kit, whether at close, at reopen of a
    // handle number or at stop.
    kit_->OnCleanupKeyContext = [this](TcbfCBRegistry*, TKitContextRef& context, int32_t&) {
      auto* tag = dynamic_cast<TTag*>(context.get());
      cleaned_.push_back(tag ? tag->name : "<none>");
    };
    // Runs before Initialize and StartFilter, so any handler it replaces is already in place when
    // the filter starts.
    if (setup) setup(*kit_);
    kit_->Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    kit_->StartFilter(5000);
    kit_->AddFilterRule("*CurrentVersion\\Run*", 0, run_flags);
  }

  // ASSERT_TRUE in a void helper returns only from the helper; the calling test goes on, but it is
  // marked failed.
  void Feed(const std::string& line) {
    oskel::Status s = FeedScriptLine(line);
    ASSERT_TRUE(s.ok()) << line << ": " << s.message();
  }
  void Open(int handle, const std::string& key = kRunKey) {
    Feed(Line("BeforeOpenKey",
              "\"KeyHandle\":" + std::to_string(handle) + ",\"FullName\":\"" + key + "\""));
  }
  // extra is pasted in raw, so it must begin with a comma, as in ",\"Status\":5".
  void SetValue(int handle, const std::string& extra = "") {
    Feed(Line("AfterSetValue", "\"KeyHandle\":" + std::to_string(handle) + extra));
  }

  std::unique_ptr<TcbfCBRegistry> kit_;
  // Weak references to every tag ever made, in order of opening.
  std::vector<std::weak_ptr<TTag>> opened_;
  std::vector<std::string> seen_, cleaned_;
  // Read by the open handler on every open, so a test sets it before Start.
  bool stop_at_open_ = false;
};

}  // namespace

// On Linux the start must fail with one exact single-line message. On Windows the platform source
// may start; it is stopped and the test is skipped.
TEST_F(RegistryKitTest, PlatformBackendRefusesToStartWithOneReadableLine) {
  SetKitBackend(TKitBackend::Platform);
  TcbfCBRegistry kit;
  kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
  try {
    kit.StartFilter(5000);
#ifdef _WIN32
    kit.StopFilter();
    GTEST_SKIP() << "the Windows registry source started (its session, or its rename watch alone)";
#endif
    FAIL() << "the platform source started";
  } catch (const ECBFilter& e) {
    const std::string what = e.what();
    // rfind with position 0 succeeds only at the start, so this checks the prefix.
    EXPECT_EQ(what.rfind("registry source: ", 0), 0u) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
#ifndef _WIN32
    EXPECT_NE(what.find("replayed script"), std::string::npos) << what;
    EXPECT_EQ(what,
              "registry source: Linux has no registry; registry events come only from a "
              "replayed script");
#endif
  }
  // A start that threw leaves the component inactive.
  EXPECT_FALSE(kit.Active());
}

// Each bad call throws without changing state: after the refused calls, Initialize and StartFilter
// still succeed.
TEST_F(RegistryKitTest, CallsOutOfOrderOrWithBadArgumentsThrow) {
  TcbfCBRegistry kit;
  EXPECT_THROW(kit.StartFilter(5000), ECBFilter);  // not initialised
  EXPECT_THROW(kit.Initialize(""), ECBFilter);
  kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
  EXPECT_THROW(kit.StartFilter(-1), ECBFilter);
  EXPECT_THROW(kit.AddFilterRule("", 0, REG_CE_BEFORE_OPEN_KEY), ECBFilter);
  // A nonzero second argument is refused here.
  EXPECT_THROW(kit.AddFilterRule("*Run*", 1, REG_CE_BEFORE_OPEN_KEY), ECBFilter);
  kit.StartFilter(5000);
  EXPECT_TRUE(kit.Active());
  EXPECT_THROW(kit.StartFilter(5000), ECBFilter);
  kit.StopFilter();
  EXPECT_FALSE(kit.Active());
  kit.StopFilter();  // harmless twice
}

// The third mask differs from the first only in letter case, so it merges into the first rule: its
// flags are OR-ed in and the first spelling and position are kept.
TEST_F(RegistryKitTest, RulesWithOneMaskMergeTheirFlagsInFirstAddedOrder) {
  TcbfCBRegistry kit;
  kit.AddFilterRule("*CurrentVersion\\Run*", 0, REG_CE_BEFORE_CREATE_KEY);
  kit.AddFilterRule("*Explorer\\Advanced*", 0, REG_CE_BEFORE_OPEN_KEY);
  kit.AddFilterRule("*currentversion\\RUN*", 0, REG_CE_AFTER_SET_VALUE);
  std::vector<RRegFilterRule> rules = kit.FilterRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Mask, "*CurrentVersion\\Run*");
  EXPECT_EQ(rules[0].ControlFlags, REG_CE_BEFORE_CREATE_KEY | REG_CE_AFTER_SET_VALUE);
  EXPECT_EQ(rules[1].ControlFlags, REG_CE_BEFORE_OPEN_KEY);
}

// Open(2) on kOtherKey matches no rule, so no context is made and its SetValue raises nothing.
// Only handle 1 reaches the after-handler, with the default status and no originator.
TEST_F(RegistryKitTest, AnEventIsRaisedOnlyForKeysWhoseRulesCarryItsFlag) {
  Start(REG_CE_BEFORE_OPEN_KEY | REG_CE_AFTER_SET_VALUE);
  Open(1);
  Open(2, kOtherKey);
  SetValue(1);
  SetValue(2);
  EXPECT_EQ(opened_.size(), 1u);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0],
            "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run|0|0|");

  // Without the open flag the key still gets its after-events, with no context.
  seen_.clear();
  // Start again builds a fresh component with a new rule set.
  Start(REG_CE_AFTER_SET_VALUE);
  Open(1);
  SetValue(1);
  EXPECT_EQ(seen_, std::vector<std::string>{"<none>|0|0|"});
}

// Status and originator apply only to the line that carries them. The second SetValue shows
// defaults again, and the getters read 0 and "" once the handler has returned.
TEST_F(RegistryKitTest, TheContextComesBackOnEveryEventAndIsReleasedAtClose) {
  Start(REG_CE_BEFORE_OPEN_KEY | REG_CE_AFTER_SET_VALUE);
  Open(7);
  ASSERT_EQ(opened_.size(), 1u);
  SetValue(7,
           ",\"Status\":5,\"OriginatorProcessId\":4242,\"OriginatorProcessName\":\"C:\\\\a.exe\"");
  SetValue(7);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].substr(seen_[0].find('|')), "|5|4242|C:\\a.exe");
  EXPECT_EQ(seen_[1].substr(seen_[1].find('|')), "|0|0|");
  EXPECT_EQ(kit_->KeyContexts(), 1u);
  EXPECT_EQ(kit_->GetOriginatorProcessId(), 0u);  // outside a handler
  EXPECT_EQ(kit_->GetOriginatorProcessName(), "");

  // Closing runs cleanup and the kit drops its reference; because opened_ holds only a weak_ptr,
  // the tag expires.
  Feed(Line("CloseKey", "\"KeyHandle\":7"));
  EXPECT_EQ(cleaned_.size(), 1u);
  EXPECT_TRUE(opened_[0].expired());
  EXPECT_EQ(kit_->KeyContexts(), 0u);
  SetValue(7);  // the handle is gone and the line names no key: nothing to match
  EXPECT_EQ(seen_.size(), 2u);
}

// Odd handles are closed, so 1000 contexts remain. Cleanups: 1000 at close, 1 when handle 0 is
// reopened, and 1000 at stop, which makes 2001.
TEST_F(RegistryKitTest, ALongRunOfOpensAndClosesHoldsNoContext) {
  Start(REG_CE_BEFORE_OPEN_KEY);
  for (int h = 0; h < 2000; ++h) {
    Open(h);
    if (h % 2) Feed(Line("CloseKey", "\"KeyHandle\":" + std::to_string(h)));
  }
  Open(0);  // the same handle number opened again: the old key's context goes first
  EXPECT_EQ(kit_->KeyContexts(), 1000u);
  kit_->StopFilter();
  EXPECT_EQ(kit_->KeyContexts(), 0u);
  EXPECT_EQ(cleaned_.size(), 2001u);
  for (const auto& weak : opened_) EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(FeedScriptLine(Line("CloseKey", "\"KeyHandle\":2")).ok());  // nobody listens now
}

// With no open seen, the kit matches on the FullName in the line. Handle 99 matches the rule, 98
// names another key and 97 names none, so one event with no context is raised.
TEST_F(RegistryKitTest, AHandleOpenedBeforeTheStartIsMatchedByTheLinesOwnName) {
  Start(REG_CE_AFTER_SET_VALUE);
  SetValue(99, ",\"FullName\":\"" + kRunKey + "\"");
  SetValue(98, ",\"FullName\":\"" + kOtherKey + "\"");
  SetValue(97);
  EXPECT_EQ(seen_, std::vector<std::string>{"<none>|0|0|"});
}

// Only a rename whose after-line has status 0 takes the new name. Handle 1 leaves the rule's mask;
// handle 2, whose rename failed with status 5, keeps its Run name and still raises the event.
TEST_F(RegistryKitTest, ASuccessfulRenameGivesTheHandleItsNewName) {
  Start(REG_CE_BEFORE_OPEN_KEY | REG_CE_AFTER_SET_VALUE);
  Open(1);
  Open(2);
  for (int h : {1, 2}) {
    Feed(Line("BeforeRenameKey", "\"KeyHandle\":" + std::to_string(h) + ",\"NewName\":\"Old\""));
  }
  Feed(Line("AfterRenameKey", "\"KeyHandle\":1,\"Status\":0"));
  Feed(Line("AfterRenameKey", "\"KeyHandle\":2,\"Status\":5"));  // failed: the name stays
  SetValue(1);  // now ...\CurrentVersion\Old: no rule
  SetValue(2);
  ASSERT_EQ(seen_.size(), 1u);
}

// Stopping at open suppresses later events for the handle, but the context is still released at
// close.
TEST_F(RegistryKitTest, StopFilteringEndsAHandlesEventsButNotItsCleanup) {
  stop_at_open_ = true;
  Start(REG_CE_BEFORE_OPEN_KEY | REG_CE_AFTER_SET_VALUE);
  Open(1);
  SetValue(1);
  EXPECT_TRUE(seen_.empty());
  Feed(Line("CloseKey", "\"KeyHandle\":1"));
  EXPECT_EQ(cleaned_.size(), 1u);
}

// Every line is refused before any handler runs. Examples: a hex digit G, three hex digits (an odd
// count), a negative process id, and a status too large for int32.
TEST_F(RegistryKitTest, AMalformedLineIsRefusedWithItsReasonAndChangesNothing) {
  Start(REG_CE_BEFORE_OPEN_KEY | REG_CE_AFTER_SET_VALUE | REG_CE_BEFORE_SET_VALUE);
  struct Case {
    std::string line, reason;
  } cases[] = {
      {Line("BeforeOpenKey", "\"FullName\":\"" + kRunKey + "\""), "KeyHandle is missing"},
      {Line("BeforeOpenKey", "\"KeyHandle\":\"abc\",\"FullName\":\"" + kRunKey + "\""),
       "KeyHandle is not a number"},
      {Line("BeforeOpenKey", "\"KeyHandle\":1"), "FullName is missing"},
      {Line("BeforeRenameKey", "\"KeyHandle\":1"), "NewName is missing"},
      {Line("BeforeSetValue", "\"KeyHandle\":1,\"BinaryValue\":\"0G\""), "not hex text"},
      {Line("BeforeSetValue", "\"KeyHandle\":1,\"BinaryValue\":\"001\""), "odd number"},
      {Line("BeforeSetValue", "\"KeyHandle\":1,\"ValueType\":\"x\""), "ValueType is not"},
      {Line("AfterSetValue", "\"KeyHandle\":1,\"OriginatorProcessId\":-1"),
       "OriginatorProcessId is not"},
      {Line("AfterSetValue", "\"KeyHandle\":1,\"Status\":99999999999"), "Status is not"},
  };
  for (const Case& c : cases) {
    oskel::Status s = FeedScriptLine(c.line);
    EXPECT_FALSE(s.ok()) << c.line;
    EXPECT_NE(s.message().find(c.reason), std::string::npos) << s.message();
  }
  EXPECT_EQ(kit_->KeyContexts(), 0u);
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(seen_.empty());
}

// All the value arguments reach the handler byte for byte. The escaped NUL and quote stay in the
// name, and the spaced, mixed-case hex becomes three bytes.
TEST_F(RegistryKitTest, BeforeSetValueHandsOverTheWholeValue) {
  std::string name, text;
  int32_t type = -1;
  int64_t number = 0;
  std::vector<uint8_t> bytes;
  Start(REG_CE_BEFORE_SET_VALUE, true, [&](TcbfCBRegistry& kit) {
    kit.OnBeforeSetValue = [&](TcbfCBRegistry*, const TKitContextRef&, const std::string& n,
                               int32_t t, int64_t i, const std::string& s, const uint8_t* b,
                               int32_t size, bool&, bool&, bool&, int32_t&) {
      name = n;
      type = t;
      number = i;
      text = s;
      bytes.assign(b, b + size);
    };
  });
  Feed(Line("BeforeSetValue", "\"KeyHandle\":3,\"FullName\":\"" + kRunKey +
                                  "\",\"ValueName\":\"A\\u0000\\\"b\",\"ValueType\":3,"
                                  "\"IntegerValue\":-5,\"StringValue\":\"x\\u0017y\","
                                  "\"BinaryValue\":\"00 1f A0\""));
  // The length argument is needed because the pointer-only constructor would stop at the embedded
  // NUL.
  EXPECT_EQ(name, std::string("A\0\"b", 4));
  EXPECT_EQ(type, 3);
  EXPECT_EQ(number, -5);
  EXPECT_EQ(text, "x\x17y");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x1F, 0xA0}));
}

// The throw is turned into a failed status that names the handler and carries its message. The
// handle is still recorded with its name, but with no context, because the handler threw before
// assigning one.
TEST_F(RegistryKitTest, AThrowingHandlerFailsItsLineButTheHandleIsKept) {
  Start(REG_CE_BEFORE_OPEN_KEY | REG_CE_AFTER_SET_VALUE, true, [](TcbfCBRegistry& kit) {
    kit.OnBeforeOpenKey = [](TcbfCBRegistry*, const std::string&, int32_t, int64_t&,
                             TKitContextRef&, int32_t&, TKitContextRef&, bool&,
                             int32_t&) { throw std::runtime_error("boom"); };
  });
  oskel::Status s =
      FeedScriptLine(Line("BeforeOpenKey", "\"KeyHandle\":1,\"FullName\":\"" + kRunKey + "\""));
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("OnBeforeOpenKey handler failed: boom"), std::string::npos);
  SetValue(1);  // the handle was taken: its name still matches
  EXPECT_EQ(seen_, std::vector<std::string>{"<none>|0|0|"});
}

// 3 threads × 40 lines = 120 calls. inside counts the handlers running at once and most keeps the
// peak; the sleep widens the window in which an overlap could occur.
TEST_F(RegistryKitTest, SerializedHandlersNeverOverlapAcrossFeedingThreads) {
  std::atomic<int> inside{0}, most{0}, calls{0};
  Start(REG_CE_AFTER_SET_VALUE, /*serialize=*/true, [&](TcbfCBRegistry& kit) {
    kit.OnAfterSetValue = [&](TcbfCBRegistry*, const TKitContextRef&, int32_t&, bool&, bool&,
                              int32_t&) {
      int now = ++inside;
      int seen = most.load();
      // On failure compare_exchange_weak reloads seen, and the loop ends once most is at least
      // now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      --inside;
      ++calls;
    };
  });
  auto feeder = [&](int handle) {
    for (int i = 0; i < 40; ++i) {
      (void)FeedScriptLine(Line("AfterSetValue", "\"KeyHandle\":" + std::to_string(handle) +
                                                     ",\"FullName\":\"" + kRunKey + "\""));
    }
  };
  std::thread a(feeder, 1), b(feeder, 2), c(feeder, 3);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(calls.load(), 120);
  EXPECT_EQ(most.load(), 1);
}

// StopFilter called from inside a handler throws ECBFilter, and the filter stays active
// afterwards.
TEST_F(RegistryKitTest, StopFilterFromAHandlerIsRefused) {
  bool refused = false;
  Start(REG_CE_AFTER_SET_VALUE, true, [&](TcbfCBRegistry& kit) {
    kit.OnAfterSetValue = [&](TcbfCBRegistry* sender, const TKitContextRef&, int32_t&, bool&, bool&,
                              int32_t&) {
      try {
        sender->StopFilter();
      } catch (const ECBFilter&) {
        refused = true;
      }
    };
  });
  SetValue(1, ",\"FullName\":\"" + kRunKey + "\"");
  EXPECT_TRUE(refused);
  EXPECT_TRUE(kit_->Active());
}
