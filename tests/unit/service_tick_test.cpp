/*
 * Tests the service's timer tick against a scripted kit backend, fake host facts whose adapters
 * report failure, a log file in a temporary directory and a manual clock, with the service opened
 * on Linux defaults. Each test sets Tag, the tick counter, calls Timer1Timer by hand and waits on
 * the worker before reading LastTick(). Ticks before ServiceStart only count. After it, the
 * enrichment pass runs on even tags and the upload on multiples of four, including across the wrap
 * from 1439 to 0. The upload waits for both addresses, and a throwing collector call is logged
 * while later ticks go on.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "filter/kit.h"
#include "inventory/UComputer.h"
#include "inventory/host_facts.h"
#include "unit/inventory_fake_facts.h"
#include "service/UMain.h"
#include "support/test_support.h"
#include "tools/log.h"

namespace {

// A collector call that always throws, as a broken transport would.
class ThrowingRest : public TRestAPI {
 public:
  TRestResult CallAPI(const std::string&, const std::string&, TRestMethod) override {
    // The call is counted before the throw, so a test can show the upload reached the transport
    // exactly once.
    ++calls;
    throw std::runtime_error("transport exploded");
  }
  int calls = 0;
};

class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKitBackend(TKitBackend::Scripted);
    facts_ = std::make_shared<oskel::test::TFakeHostFacts>();
    facts_->adapters_ok = false;  // identity unknown until a test says otherwise
    SetDefaultHostFacts(facts_);
    // The service logs into the same file the error test reads back.
    oskel::ConfigureLog({dir_.File("log.txt"), 0, 0});
    settings_.db = dir_.File("data.db");
    settings_.log = dir_.File("log.txt");
    clock_ = std::make_shared<oskel::TManualClock>();
    svc_ = std::make_unique<TOskel_Travune>(settings_, clock_);
    ASSERT_TRUE(svc_->Open(TConfigDefaults::Linux).ok());
  }
  void TearDown() override {
    // The service is destroyed before logging, the kit backend and the host facts are put back, so
    // it never runs on restored globals.
    svc_.reset();
    oskel::ConfigureLog({});
    SetKitBackend(TKitBackend::Platform);
    SetDefaultHostFacts(nullptr);
  }
  // Sets both addresses the upload needs: with either unknown, an upload tick does not upload.
  void KnowHost() {
    svc_->Computer()->mComInfo.realIP = "192.0.2.20";
    svc_->Computer()->mComInfo.realMAC = "00-1A-2B-3C-4D-5E";
  }

  std::shared_ptr<oskel::test::TFakeHostFacts> facts_;
  oskel::test::TempDir dir_;
  TServiceSettings settings_ = DefaultSettings();
  std::shared_ptr<oskel::TManualClock> clock_;
  std::unique_ptr<TOskel_Travune> svc_;
};

TEST_F(TickTest, NoTickWorkBeforeTheStartHandler) {
  svc_->Timer1Timer();
  svc_->Timer1Timer();
  // Tag starts at 0, so two ticks without ServiceStart only move it to 2.
  EXPECT_EQ(svc_->Tag, 2);
  EXPECT_FALSE(svc_->LastTick().enrich_started);
}

TEST_F(TickTest, PassEverySecondTickUploadEveryFourthAcrossTheWrap) {
  svc_->ServiceStart(false);
  KnowHost();
  // From 1436 the first tick gives 1437 and the fourth wraps to 0, so the table spans the wrap.
  svc_->Tag = 1436;
  struct Want {
    int tag;
    bool pass, upload;
  } want[] = {{1437, false, false}, {1438, true, false}, {1439, false, false},
              {0, true, true},      {1, false, false},   {2, true, false},
              {3, false, false},    {4, true, true}};
  for (const Want& w : want) {
    auto before = clock_->Now();
    svc_->Timer1Timer();
    // The pass may run on the worker, so LastTick and the clock are read only after it is done.
    svc_->Worker().Wait();
    EXPECT_EQ(svc_->Tag, w.tag);
    EXPECT_EQ(svc_->LastTick().enrich_started, w.pass) << w.tag;
    EXPECT_EQ(svc_->LastTick().upload_ran, w.upload) << w.tag;
    // The pass starts after a one-second pause on the tick's thread.
    EXPECT_EQ(clock_->Now() - before, std::chrono::milliseconds(w.pass ? 1000 : 0)) << w.tag;
  }
}

TEST_F(TickTest, NoUploadUntilBothAddressesAreKnown) {
  svc_->ServiceStart(false);
  // Tag 3 makes the next tick 4, an upload tick.
  svc_->Tag = 3;
  svc_->Computer()->mComInfo.realMAC = "00-1A-2B-3C-4D-5E";  // IP still unknown
  svc_->Timer1Timer();
  EXPECT_FALSE(svc_->LastTick().upload_ran);
  EXPECT_GT(facts_->adapter_calls, 0) << "a missing IP asks for the identity again";
  KnowHost();
  // The first tick moved Tag to 4, so it is set back to 3 for a second upload tick.
  svc_->Tag = 3;
  svc_->Timer1Timer();
  EXPECT_TRUE(svc_->LastTick().upload_ran);
}

TEST_F(TickTest, AnErrorInATickIsLoggedAndTheNextTickRuns) {
  svc_->ServiceStart(false);
  KnowHost();
  auto rest = std::make_unique<ThrowingRest>();
  ThrowingRest* rest_ptr = rest.get();
  svc_->SetRestAPI(std::move(rest));
  // A saved row that is already complete gives the upload something to send, so the transport is
  // reached.
  ASSERT_TRUE(svc_->Store().SaveLogs("Event", "Create Process", "2024-05-01 13:07:09",
                                     "{\"alert_time\":\"x\"}", "", "yes", 1));
  svc_->Tag = 3;
  svc_->Timer1Timer();
  svc_->Worker().Wait();
  EXPECT_EQ(rest_ptr->calls, 1);
  // Tag 7 makes the next tick 8, which is both a pass and an upload tick; Tag 8 and a started pass
  // show the throw did not stop the schedule.
  svc_->Tag = 7;
  svc_->Timer1Timer();  // the schedule goes on
  svc_->Worker().Wait();
  EXPECT_EQ(svc_->Tag, 8);
  EXPECT_TRUE(svc_->LastTick().enrich_started);
  // The exception's text must reach the log file.
  EXPECT_NE(oskel::test::ReadFile(dir_.File("log.txt")).find("transport exploded"),
            std::string::npos);
}

}  // namespace
