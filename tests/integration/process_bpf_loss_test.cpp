// The eBPF process source when its ring buffer overflows: the kernel counts what it could not
// deliver, the source reports the burst in one log line, and the kit relearns the live processes.
// The reading thread is held up by holding the kit's lock while processes start, and the ring
// buffer is one page, so the overflow is certain. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "filter/cbprocess_source.h"
#include "filter/linux/process_bpf.h"
#include "integration/process_live_support.h"
#include "support/test_support.h"
#include "tools/log.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(BpfProcessLosses, AFullRingBufferIsCountedLoggedOnceAndTheMemoryRelearnt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: loading eBPF programs needs CAP_BPF";
  if (!std::filesystem::exists("/sys/kernel/btf/vmlinux")) {
    GTEST_SKIP() << "the kernel has no BTF (/sys/kernel/btf/vmlinux): no eBPF source here";
  }
  oskel::test::TempDir logs;
  const oskel::TLogSettings saved = oskel::LogSettings();
  oskel::TLogSettings settings = saved;
  settings.path = logs.File("log.txt");
  oskel::ConfigureLog(settings);

  TcbfCBProcess kit;
  auto state = std::make_shared<TcbfCBProcess::TState>(&kit);
  state->active = true;
  state->rules = {{"*.*", false}};
  std::unique_ptr<TProcessSource> source;
  try {
    source = StartBpfProcessSource(state, 4096);
  } catch (const ECBFilter& e) {
    oskel::ConfigureLog(saved);
    if (std::string(e.what()).find("not in this build") != std::string::npos) {
      GTEST_SKIP() << e.what();
    }
    FAIL() << e.what();
  }
  pid_t survivor = -1;
  {
    // The reading thread stops at its first record: the kernel's page fills and overflows.
    std::lock_guard<std::mutex> hold(state->mu);
    for (int i = 0; i < 40; ++i) oskel::test::Reap(oskel::test::Spawn({"/bin/true", "x"}));
    survivor = oskel::test::Spawn({"/bin/sleep", "30"});
  }
  ASSERT_GT(survivor, 0);
  const bool reported = oskel::test::WaitUntil(
      [&] {
        return source->Stats().Lost > 0 &&
               Count(oskel::test::ReadFile(settings.path), "ring buffer was full") == 1;
      },
      10);
  const std::string log = oskel::test::ReadFile(settings.path);
  EXPECT_TRUE(reported) << "lost " << source->Stats().Lost << "; log: " << log;
  EXPECT_EQ(Count(log, "ring buffer was full"), 1u) << "one line for the burst: " << log;
  // A process whose fork and exec may have been lost is known again, with its image and user.
  EXPECT_TRUE(oskel::test::WaitUntil(
      [&] { return state->ImageOf(static_cast<uint32_t>(survivor)) == "/usr/bin/sleep"; }, 5));
  uint32_t uid = 1;
  EXPECT_TRUE(state->UserOf(static_cast<uint32_t>(survivor), &uid));
  EXPECT_EQ(uid, 0u);
  kill(survivor, SIGKILL);
  oskel::test::Reap(survivor);
  source.reset();
  oskel::ConfigureLog(saved);
}
