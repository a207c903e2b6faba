// Delivery as the sensor runs it, to oskel-collector on 127.0.0.1 (started here):
//  1. drain: a backlog of 100,000 complete events, one upload step with the default settings
//     (TUploader: 400 batches, budget half a 60 s tick, journal), against the baseline of the same
//     200 batch bodies built beforehand and posted one after the other through the same transport
//     (no store, no batch building, no log): what the network and the collector cost alone. Run
//     twice: with the transport as the sensor has it (one connection kept open across the posts)
//     and with a new connection for every post (one-shot HttpPost), drain and baseline alike;
//  2. soak: the service (TOskel_Travune, default settings but keep_sent 30 min) fed 3,000 events
//     a tick (50 events/s of 60 s ticks) for 100 ticks, its clock moved a tick at a time (the
//     clock seam); the backlog right after each upload tick and the database's size every 8 ticks.
//
//   build-x/bench/delivery_bench [--collector build-x/oskel-collector] [--drain-only]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_collector.h"
#include "inventory/UComputer.h"
#include "service/UMain.h"
#include "service/http_post.h"
#include "service/upload.h"
#include "service/uploader.h"
#include "store/UDatabase.h"
#include "tools/fs.h"
#include "tools/localtime.h"
#include "tools/log.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string EventData(long long n) {
  return "{\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"Process\",\"action\":\"Create\","
         "\"fields\":{\"command_line\":\"/usr/bin/cc -c file" +
         std::to_string(n) +
         ".c -o file.o\",\"exe\":\"cc\",\"image_path\":\"/usr/bin/x86_64-linux-gnu-gcc-12\","
         "\"md5_hash\":\"0CC175B9C0F1B6A831C399E269772661\",\"sha1_hash\":"
         "\"86F7E437FAA5A7FCE15D1DDC"
         "B9EAEAEA377667B8\",\"sha256_hash\":\"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b98"
         "07785afee48bb\",\"pid\":\"4242\",\"ppid\":\"4200\",\"user\":\"Unix User\\\\root\"}}";
}

TComInfo Host() {
  TComInfo h;
  h.realMAC = "52-54-00-12-34-56";
  h.realIP = "127.0.0.1";
  h.Computername = "bench";
  return h;
}

// The transport as it was before connections were kept: every post on a new one.
class TOneShotRest : public TRestAPI {
 public:
  TRestResult CallAPI(const std::string& url, const std::string& body, TRestMethod) override {
    TRestResult r = HttpPost(url, body, settings_, aborted_);
    if (!r.ok) oskel::Log("Call API err: " + r.error);
    return r;
  }
};

void Drain(const fs::path& dir, const std::string& url, TRestAPI& rest, const char* tag,
           const char* name) {
  oskel::Status st;
  const std::string db = (dir / (std::string("drain-") + tag + ".db")).string();
  auto conn = TStoreConnection::Open(db, TConfigDefaults::Linux, &st);
  if (!conn) return (void)std::printf("cannot open the store: %s\n", st.message().c_str());
  TDatabase store(*conn, nullptr);
  for (long long i = 0; i < 100000; ++i) {
    store.SaveLogs("Event", "Create Process", "2024-05-01 13:07:09", EventData(i), "", "yes", 1);
  }
  store.Flush();
  auto clock = oskel::SystemClock();

  // The baseline's bodies: the same rows, built before the clock starts.
  std::vector<std::string> bodies;
  for (long long b = 0; b < 200; ++b) {
    TListLog logs;
    for (long long i = 0; i < 500; ++i) {
      RLog r;
      r.type_log = "Event";
      r.name = "Create Process";
      r.log_time = "2024-05-01 13:07:09";
      r.data = EventData(b * 500 + i);
      r.level = 1;
      logs.push_back(std::move(r));
    }
    bodies.push_back(BuildUploadBatch(logs, Host(), *clock));
  }
  auto start = Clock::now();
  int failed = 0;
  for (const std::string& body : bodies) failed += !rest.CallAPI(url, body, TRestMethod::Post).ok;
  const double base = Since(start);

  TUploadOptions options;  // the defaults of a 60 s tick
  options.budget = std::chrono::milliseconds(30000);
  options.journal = db + "-posting";
  TUploader uploader(store, rest, *clock, options);
  start = Clock::now();
  TUploadResult r = uploader.Run(Host(), url);
  const double ours = Since(start);
  std::printf(
      "drain of 100,000 events, %s: %.2f s (%d delivered, %s); the same bodies posted bare "
      "%.2f s (%d failed) = %.2f x\n",
      name, ours, r.sent, r.ok ? "ok" : r.error.c_str(), base, failed, ours / base);
}

void Soak(const fs::path& dir, const std::string& url) {
  TServiceSettings s = DefaultSettings();
  s.db = (dir / "soak.db").string();
  s.log = (dir / "soak.log").string();
  s.collector = url;
  s.keep_sent_s = 30 * 60;  // 30 minutes of sensor time, so retention shows within the run
  oskel::ConfigureLog({s.log, s.log_max_bytes, s.log_keep});
  // Sensor time: each tick moves the clock by a whole tick (60 s); the work runs as fast as it
  // goes, as it would within a real minute.
  auto clock = std::make_shared<oskel::TManualClock>();
  TOskel_Travune svc(s, clock);
  oskel::Status st = svc.Open(TConfigDefaults::Linux);
  if (!st.ok()) return (void)std::printf("cannot open the store: %s\n", st.message().c_str());
  svc.ServiceStart(false);
  svc.Computer()->mComInfo = Host();
  constexpr int kTicks = 100;            // 100 minutes of sensor time
  constexpr int kEventsPerTick = 3000;   // 50 events/s
  long long fed = 0;
  const auto start = Clock::now();
  std::printf("soak: 50 events/s of sensor time, default settings but keep_sent 30 min:\n");
  std::printf("  minute     fed  unsent after the upload  sent rows kept  db+wal KiB\n");
  for (int tick = 1; tick <= kTicks; ++tick) {
    for (int i = 0; i < kEventsPerTick; ++i, ++fed) {
      svc.Store().SaveLogs("Event", "Create Process", oskel::FormatTimestamp(clock->Now()),
                           EventData(fed), "", "yes", 1);
    }
    clock->Advance(std::chrono::milliseconds(s.tick_ms));
    svc.Worker().Wait();  // a pass takes far less than a minute here
    svc.Timer1Timer();
    if (tick % 8 == 0) {
      svc.Worker().Wait();
      TStoreCounts c;
      (void)svc.Store().Counts(&c);
      const uint64_t bytes = oskel::FileSize(s.db) + oskel::FileSize(s.db + "-wal");
      std::printf("  %6d %7lld  %23lld  %14lld  %10llu\n", tick, fed,
                  static_cast<long long>(c.complete), static_cast<long long>(c.sent),
                  static_cast<unsigned long long>(bytes >> 10));
    }
  }
  svc.Worker().Wait();
  std::printf("  (%.1f s of real time)\n", Since(start));
}

}  // namespace

int main(int argc, char** argv) {
  std::string collector = "build/oskel-collector";
  bool drain_only = false;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--collector") == 0) collector = argv[i + 1];
    if (std::strcmp(argv[i], "--drain-only") == 0) drain_only = true;
  }
  const fs::path dir = fs::temp_directory_path() / ("oskel-delivery-" + std::to_string(getpid()));
  fs::create_directories(dir);
  oskel::ConfigureLog({(dir / "log.txt").string(), 16u << 20, 1});
  // Waits until the collector accepts connections: on a busy host it may take a while to start.
  const int port = oskel::test::FreePort();
  auto c = oskel::bench::StartCollector(collector, port, (dir / "events.jsonl").string(), dir);
  if (!c) {
    std::fprintf(stderr, "cannot start %s\n", collector.c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/events/add";
  {
    TRestAPI kept;
    Drain(dir, url, kept, "kept", "one connection kept open");
    TOneShotRest one_shot;
    Drain(dir, url, one_shot, "one-shot", "a new connection per post");
  }
  if (!drain_only) Soak(dir, url);
  c.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
