// The Windows registry source: starting it (a real-time ETW session on
// Microsoft-Windows-Kernel-Registry) and its failure where no session can run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "filter/cbregistry.h"
#include "filter/kit.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::test::RunningUnderWine;

// The message StartFilter of a fresh component throws; "" when it started (the component is then
// stopped again).
std::string StartFailure() {
  SetKitBackend(TKitBackend::Platform);
  TcbfCBRegistry registry;
  registry.OnBeforeOpenKey = [](TcbfCBRegistry*, const std::string&, int32_t, int64_t&,
                                TKitContextRef&, int32_t&, TKitContextRef&, bool&, int32_t&) {};
  registry.Initialize("{00000000-0000-0000-0000-000000000001}");
  registry.AddFilterRule("*CurrentVersion\\Run*", 0, REG_CE_BEFORE_OPEN_KEY);
  try {
    registry.StartFilter(5000);
  } catch (const ECBFilter& e) {
    EXPECT_FALSE(registry.Active());
    return e.what();
  }
  EXPECT_TRUE(registry.Active());
  registry.StopFilter();
  EXPECT_FALSE(registry.Active());
  return "";
}

TEST(EtwRegistrySource, UnderWineStartFailsWithOneLineAndLeavesNothingBehind) {
  if (!RunningUnderWine()) {
    GTEST_SKIP() << "on Windows the session starts (with administrator rights)";
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string first = StartFailure();
  EXPECT_EQ(first.rfind("registry source: ", 0), 0u) << first;
  EXPECT_NE(first.find("OpenTraceW"), std::string::npos) << first;
  EXPECT_NE(first.find("Oskel_Travune Registry"), std::string::npos) << first;
  EXPECT_NE(first.find("wine has no real-time ETW sessions"), std::string::npos) << first;
  EXPECT_EQ(first.find('\n'), std::string::npos) << first;

  // A second start finds no session or thread of the first in its way, and fails alike.
  const int threads_before = oskel::test::OwnThreadCount();
  const std::string second = StartFailure();
  EXPECT_EQ(second, first);
  EXPECT_EQ(oskel::test::OwnThreadCount(), threads_before)
      << "a failed start left a thread running";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  RecordProperty("message", first);
  RecordProperty("two_failed_starts_ms", static_cast<int>(ms));
  SetKitBackend(TKitBackend::Platform);
}

TEST(EtwRegistrySource, OnWindowsTheSessionStartsAndStopsAgain) {
  if (RunningUnderWine()) GTEST_SKIP() << "wine has no real-time ETW sessions";
  const std::string failure = StartFailure();
  if (failure.find("administrator rights") != std::string::npos) {
    GTEST_SKIP() << "needs administrator rights: " << failure;
  }
  EXPECT_EQ(failure, "");
  // Started twice in a row: the first session was stopped and its threads joined.
  const int threads_before = oskel::test::OwnThreadCount();
  EXPECT_EQ(StartFailure(), "");
  EXPECT_EQ(oskel::test::OwnThreadCount(), threads_before);
}

}  // namespace
