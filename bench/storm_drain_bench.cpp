// A host in a storm, at the default settings: the service (TOskel_Travune: its tick, its upload
// schedule, TUploader) stores 50 events a second for 5 minutes, then 5,000 a second for 10
// minutes, then 50 a second again, and posts to oskel-collector on 127.0.0.1 (started here; it
// keeps nothing). Printed: each tick's upload and the backlog after it, and how many ticks after
// the storm's end the backlog is under one batch (500): the aim is two upload intervals (8 ticks).
//
// What is simulated: the clock between ticks (each tick starts on its minute, without waiting
// for it) and the arrival of events (each minute's are stored just before its tick; the monitors
// store them while the minute runs). Within a tick the clock runs with the real time, so the
// upload's budget (half a tick, 30 s) is spent on real work against a real collector and store.
//
//   build-x/bench/storm_drain_bench [--collector build-x/oskel-collector] [--rate 5000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_collector.h"
#include "inventory/UComputer.h"
#include "service/UMain.h"
#include "store/UDatabase.h"
#include "tools/localtime.h"
#include "tools/log.h"

namespace fs = std::filesystem;

namespace {

using Real = std::chrono::steady_clock;

// Simulated between ticks, real within one: StartTick(k) puts the clock on minute k (or leaves it
// where it is, when the work so far took longer than the minutes it had); from there it runs with
// the real time. The pause before a pass passes at once.
class TTickClock : public oskel::TClock {
 public:
  explicit TTickClock(std::chrono::milliseconds tick) : tick_(tick) {}
  oskel::TimePoint Now() override {
    return wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(Elapsed());
  }
  oskel::SteadyPoint Monotonic() override {
    return oskel::SteadyPoint(std::chrono::hours(1)) + Elapsed();
  }
  void SleepMs(long ms) override { skipped_ += std::chrono::milliseconds(ms); }
  void StartTick(int k) {
    const Real::duration due = tick_ * k;
    if (Elapsed() < due) skipped_ += due - Elapsed();
  }

 private:
  Real::duration Elapsed() const { return skipped_ + (Real::now() - start_); }
  std::chrono::milliseconds tick_;
  oskel::TimePoint wall0_ = std::chrono::system_clock::now();
  Real::time_point start_ = Real::now();
  Real::duration skipped_{0};
};

// A file event as the enrichment pass completes it (about 500 bytes), numbered `n`.
std::string EventData(long long n) {
  static const std::string head =
      "{\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"File\",\"action\":\"Write\","
      "\"fields\":{\"file_path\":\"/home/build/src/module";
  static const std::string tail =
      ".o\",\"process_name\":\"cc1\",\"pid\":\"4242\",\"user\":\"Unix User\\\\build\","
      "\"md5\":\"0123456789ABCDEF0123456789ABCDEF\",\"sha256\":\"0123456789abcdef0123456789abcdef"
      "0123456789abcdef0123456789abcdef\",\"mime\":\"application/x-object\",\"size\":\"48213\"}}";
  return head + std::to_string(n) + tail;
}

}  // namespace

int main(int argc, char** argv) {
  std::string collector = "build/oskel-collector";
  long rate = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--collector") == 0) collector = argv[i + 1];
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atol(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / ("oskel-storm-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const int port = oskel::test::FreePort();
  const auto collector_process = oskel::bench::StartCollector(collector, port, "/dev/null", dir);
  if (!collector_process) {
    std::fprintf(stderr, "cannot start %s\n", collector.c_str());
    return 1;
  }
  TServiceSettings s = DefaultSettings();
  s.db = (dir / "storm.db").string();
  s.log = (dir / "storm.log").string();
  s.collector = "http://127.0.0.1:" + std::to_string(port) + "/api/events/add";
  oskel::ConfigureLog({s.log, s.log_max_bytes, s.log_keep});
  auto clock = std::make_shared<TTickClock>(std::chrono::milliseconds(s.tick_ms));
  int storm_end = 0;
  {
    TOskel_Travune svc(s, clock);
    const oskel::Status st = svc.Open(TConfigDefaults::Linux);
    if (!st.ok()) {
      std::printf("cannot open the store: %s\n", st.message().c_str());
      return 1;
    }
    svc.ServiceStart(false);
    TComInfo host;
    host.realMAC = "52-54-00-12-34-56";
    host.realIP = "127.0.0.1";
    host.Computername = "storm";
    svc.Computer()->mComInfo = host;
    constexpr int kCalm = 5, kStorm = 10, kAfterLimit = 20;
    storm_end = kCalm + kStorm;
    std::printf("storm: %ld events/s for %d minutes after %d at 50/s, default settings\n", rate,
                kStorm, kCalm);
    std::printf("  tick  stored  upload: sent  batches   real s  backlog after\n");
    long long fed = 0;
    int under_batch_at = -1;
    for (int tick = 1; tick <= storm_end + kAfterLimit; ++tick) {
      const bool storm = tick > kCalm && tick <= storm_end;
      const long events = (storm ? rate : 50) * s.tick_ms / 1000;
      const std::string when = oskel::FormatTimestamp(clock->Now());
      for (long e = 0; e < events; ++e, ++fed) {
        svc.Store().SaveLogs("Event", "Write File", when, EventData(fed), "", "yes", 1);
      }
      svc.Worker().Wait();  // the pass and retention of the tick before
      clock->StartTick(tick);
      const auto start = Real::now();
      svc.Timer1Timer();
      const double real_s = std::chrono::duration<double>(Real::now() - start).count();
      const TTickReport& r = svc.LastTick();
      TStoreCounts c;
      (void)svc.Store().Counts(&c);
      std::printf("  %4d  %6ld  %12d  %7d  %7.1f  %13lld%s\n", tick, events, r.upload.sent,
                  (r.upload.sent + 499) / 500, real_s, static_cast<long long>(c.complete),
                  r.upload_ran ? "" : "  (no upload)");
      std::fflush(stdout);
      if (tick > storm_end && c.complete < 500 && under_batch_at < 0) {
        under_batch_at = tick - storm_end;
        break;
      }
    }
    svc.Worker().Wait();
    if (under_batch_at < 0) {
      std::printf("the backlog is not under one batch %d ticks after the storm\n", kAfterLimit);
    } else {
      std::printf("under one batch %d ticks after the storm's end (two upload intervals: 8)\n",
                  under_batch_at);
    }
    std::printf("events: %lld stored; the sensor's status:\n%s", fed, svc.StatusText().c_str());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
