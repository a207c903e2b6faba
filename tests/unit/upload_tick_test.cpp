// The upload as the timer runs it: the identity is looked up again on every fourth tick while no
// MAC is known, and nothing is read, marked or posted until both addresses are known.
#include <gtest/gtest.h>

#include <memory>

#include "filter/kit.h"
#include "inventory/UComputer.h"
#include "service/UMain.h"
#include "support/test_support.h"
#include "tools/log.h"
#include "unit/inventory_fake_facts.h"

namespace {

using oskel::test::Adapter;

class TCountingRest : public TRestAPI {
 public:
  TRestResult CallAPI(const std::string&, const std::string& parameter, TRestMethod) override {
    bodies.push_back(parameter);
    if (fail) return {false, 503, "the collector answered HTTP 503", ""};
    return {true, 200, "", ""};
  }
  std::vector<std::string> bodies;
  bool fail = false;
};

class UploadTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other_mac.clear();
    SetKitBackend(TKitBackend::Scripted);
    SetDefaultHostFacts(facts_);
    oskel::ConfigureLog({dir_.File("log.txt"), 0, 0});
    settings_.db = dir_.File("data.db");
    settings_.log = dir_.File("log.txt");
    settings_.collector = "http://collector.test:3000/api/events/add";
    MakeService();
  }
  // A new service on the same store, with settings_ and the clock as they are now.
  void MakeService() {
    svc_.reset();
    svc_ = std::make_unique<TOskel_Travune>(settings_, clock_);
    ASSERT_TRUE(svc_->Open(TConfigDefaults::Linux).ok());
    auto rest = std::make_unique<TCountingRest>();
    rest_ = rest.get();
    svc_->SetRestAPI(std::move(rest));
  }
  void TearDown() override {
    svc_.reset();
    SetDefaultHostFacts(nullptr);
    SetKitBackend(TKitBackend::Platform);
    oskel::ConfigureLog({});
    other_mac.clear();
  }
  void Tick() {
    svc_->Timer1Timer();
    svc_->Worker().Wait();
  }
  // A host whose addresses are known, started.
  void StartKnownHost() {
    facts_->adapters = {Adapter("eth0", "00:1A:2B:3C:4D:5E", {"192.0.2.20"})};
    facts_->open_ports[{"collector.test", 80}] = "192.0.2.20";
    svc_->ServiceStart();
  }
  void SaveComplete(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(svc_->Store().SaveLogs("Event", "Create Process", "2024-05-01 13:07:09",
                                         "{\"alert_time\":\"x\"}", "", "yes", 1));
    }
    svc_->Store().Flush();
  }
  // The ticks among the next `count` on which the upload ran; each tick a tick's time later.
  std::vector<int> UploadTicks(int count) {
    std::vector<int> ran;
    for (int i = 0; i < count; ++i) {
      clock_->Advance(std::chrono::milliseconds(settings_.tick_ms));
      Tick();
      if (svc_->LastTick().upload_ran) ran.push_back(svc_->LastTick().tag);
    }
    return ran;
  }
  TStoreCounts Counts() {
    TStoreCounts c;
    EXPECT_TRUE(svc_->Store().Counts(&c).ok());
    return c;
  }

  oskel::test::TempDir dir_;
  std::shared_ptr<oskel::test::TFakeHostFacts> facts_ =
      std::make_shared<oskel::test::TFakeHostFacts>();
  TServiceSettings settings_ = DefaultSettings();
  std::shared_ptr<oskel::TManualClock> clock_ = std::make_shared<oskel::TManualClock>();
  std::unique_ptr<TOskel_Travune> svc_;
  TCountingRest* rest_ = nullptr;
};

TEST_F(UploadTickTest, NothingIsReadOrSentUntilAnAdapterQualifies) {
  svc_->ServiceStart();  // the inventory finds no adapter
  ASSERT_NE(svc_->Computer(), nullptr);
  EXPECT_EQ(svc_->Computer()->mComInfo.realMAC, "");
  ASSERT_TRUE(svc_->Store().SaveLogs("Event", "Create Process", "2024-05-01 13:07:09",
                                     "{\"alert_time\":\"x\"}", "", "yes", 1));
  const int lookups_at_start = facts_->adapter_calls;

  for (int tick = 1; tick <= 8; ++tick) Tick();
  EXPECT_EQ(facts_->adapter_calls, lookups_at_start + 2) << "one lookup on ticks 4 and 8";
  EXPECT_FALSE(svc_->LastTick().upload_ran);
  EXPECT_TRUE(rest_->bodies.empty());
  EXPECT_EQ(Counts().complete, 1) << "no row may be marked while the host is unknown";
  EXPECT_EQ(Counts().sent, 0);

  // The network comes up.
  facts_->adapters = {Adapter("eth0", "00:1A:2B:3C:4D:5E", {"192.0.2.20"})};
  facts_->open_ports[{"collector.test", 80}] = "192.0.2.20";
  for (int tick = 9; tick <= 12; ++tick) Tick();
  EXPECT_TRUE(svc_->LastTick().upload_ran);
  EXPECT_EQ(svc_->Computer()->mComInfo.realMAC, "00-1A-2B-3C-4D-5E");
  ASSERT_EQ(rest_->bodies.size(), 1u);
  EXPECT_NE(rest_->bodies[0].find("\"mac\": \"00-1A-2B-3C-4D-5E\", \"ip\": \"192.0.2.20\""),
            std::string::npos);
  EXPECT_EQ(Counts().sent, 1);

  // Known from now on: no more lookups.
  const int lookups = facts_->adapter_calls;
  for (int tick = 13; tick <= 16; ++tick) Tick();
  EXPECT_EQ(facts_->adapter_calls, lookups);
  EXPECT_TRUE(svc_->LastTick().upload_ran);
}

TEST_F(UploadTickTest, AFallbackMacWithoutAnIpDoesNotUpload) {
  // The collector's host cannot be reached at all: the fallback MAC is known, the IP is not.
  facts_->adapters = {Adapter("eth0", "00:1A:2B:3C:4D:5E", {"192.0.2.20"})};
  svc_->ServiceStart();
  EXPECT_EQ(svc_->Computer()->mComInfo.realIP, "");
  EXPECT_EQ(svc_->Computer()->mComInfo.realMAC, "00-1A-2B-3C-4D-5E");
  ASSERT_TRUE(svc_->Store().SaveLogs("Event", "Create Process", "2024-05-01 13:07:09",
                                     "{\"alert_time\":\"x\"}", "", "yes", 1));
  for (int tick = 1; tick <= 4; ++tick) Tick();
  EXPECT_FALSE(svc_->LastTick().upload_ran);
  EXPECT_TRUE(rest_->bodies.empty());
  EXPECT_EQ(Counts().complete, 1);
}

// The first upload comes on one of ticks 4 to 7, drawn at start, and every fourth tick from
// there, so sensors started together spread over an upload interval.
TEST_F(UploadTickTest, TheFirstUploadWaitsARandomPartOfItsInterval) {
  const struct {
    double fraction;
    std::vector<int> ticks;
  } cases[] = {{0.0, {4, 8, 12}}, {0.3, {5, 9}}, {0.6, {6, 10}}, {0.9, {7, 11}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    clock_->SetRandomFraction(c.fraction);
    MakeService();
    StartKnownHost();
    EXPECT_EQ(UploadTicks(12), c.ticks);
  }
}

// An upload that ends with a backlog left (here its one batch a tick) goes on at the next ticks
// until a batch comes back short; then the schedule holds again.
TEST_F(UploadTickTest, ABacklogLeftBehindIsDrainedOnTheNextTicks) {
  settings_.upload_batches = 1;
  MakeService();
  StartKnownHost();
  SaveComplete(1100);
  EXPECT_EQ(UploadTicks(12), (std::vector<int>{4, 5, 6, 8, 12}));
  ASSERT_EQ(rest_->bodies.size(), 3u) << "ticks 8 and 12 find nothing to send";
  EXPECT_EQ(Counts().sent, 1100);
}

// A failed upload is tried again on the tick its (jittered) wait ends, not on the next scheduled
// one: with half drawn, a wait of four ticks ends after three.
TEST_F(UploadTickTest, AFailedUploadIsTriedAgainWhenItsWaitEnds) {
  clock_->SetRandomFraction(0.5);
  MakeService();  // ticks 6, 10, 14 ...
  StartKnownHost();
  SaveComplete(3);
  rest_->fail = true;
  EXPECT_EQ(UploadTicks(6), (std::vector<int>{6}));
  rest_->fail = false;
  // Failed at tick 6; 240 s cut by a quarter: 180 s, tick 9.
  EXPECT_EQ(UploadTicks(8), (std::vector<int>{9, 10, 14}));
  EXPECT_EQ(Counts().sent, 3);
}

}  // namespace
