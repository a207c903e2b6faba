// The Windows registry source: starting it (a real-time ETW session on
// Microsoft-Windows-Kernel-Registry, and the rename watch of the Run keys) and what runs where no
// session can.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

// Under wine the session cannot start; the source then runs the rename watch of the Run keys alone
// (filter/windows/reg_rename_watch.h), and the session's failure is noted in one line for the
// entry to report. Stopped, it leaves no thread behind, and it starts again alike.
TEST(EtwRegistrySource, UnderWineOnlyTheRenameWatchRunsAndTheSessionsFailureIsNoted) {
  if (!RunningUnderWine()) {
    GTEST_SKIP() << "on Windows the session starts (with administrator rights)";
  }
  // The watch needs one Run key to exist; wine's registry may have none yet.
  oskel::win::TRegKey run;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr, 0,
                              KEY_READ | KEY_WOW64_64KEY, nullptr, run.put(), nullptr),
            ERROR_SUCCESS);
  TakeKitStartFailures();
  const auto started = std::chrono::steady_clock::now();
  const int threads_before = oskel::test::OwnThreadCount();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(StartFailure(), "") << "the start failed although the watch can run";
    const std::vector<std::string> noted = TakeKitStartFailures();
    ASSERT_EQ(noted.size(), 1u);
    const std::string& line = noted[0];
    EXPECT_EQ(line.rfind("registry source: ", 0), 0u) << line;
    EXPECT_NE(line.find("OpenTraceW"), std::string::npos) << line;
    EXPECT_NE(line.find("Oskel_Travune Registry"), std::string::npos) << line;
    EXPECT_NE(line.find("wine has no real-time ETW sessions; only key renames under the Run keys "
                        "are watched"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(oskel::test::OwnThreadCount(), threads_before) << "a stopped source left a thread";
    RecordProperty("message", line);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  RecordProperty("two_starts_and_stops_ms", static_cast<int>(ms));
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
