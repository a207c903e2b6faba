// A fleet posting to one collector: many sensors in one process, each the real upload (TUploader,
// with the service's options and its tick schedule, TUploadSchedule) over its own store (a
// SQLite file), all on one simulated clock (the clock seam) so an hour of fleet time passes in a
// few minutes. Each sensor's ticks fall on its own second of the minute (as sensors started at
// different times), and its draws (first upload tick, retry jitter) are its own.
//
// A steady rate of events, then the collector down for 10 simulated minutes (stopped: with
// --nginx, nginx answers 502 meanwhile), then back. Throughout, every Nth request the collector
// takes loses its answer (--lose-answer-every, 100 unless given; 0: none): its events are kept,
// and the sensor, which cannot tell that from a failure, sends them again, as at-least-once
// delivery does when an answer is lost on the way. Printed: requests a simulated minute (tried,
// and taken by the collector), the steady rate against the peak after the outage, the fleet's
// backlog, and at the end, from the collector's output file, the events delivered, lost (stored
// but never received) and kept more than once (counted by their content: sensor and number).
// With --event-ids the sensors send event ids and the collector drops the copies of events it
// kept (--drop-duplicates, its memory surviving its restart); the copies that came again are then
// those it dropped plus those it kept.
//
//   build-x/bench/fleet_bench [--collector build-x/oskel-collector] [--nginx] [--sensors 1000]
//       [--events-per-min 20] [--steady-min 20] [--outage-min 10] [--after-min 30]
//       [--lose-answer-every 100] [--event-ids]
//
// With --nginx the sensors post over TLS with a client certificate and a bearer token to Debian's
// nginx (started here on 127.0.0.1, tests/support/nginx_front.h) in front of the collector.
// Stores and journals go to /dev/shm when it exists: one disk's syncs shared by a thousand
// simulated hosts would measure the disk, not the fleet.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_collector.h"
#include "service/URestAPI.h"
#include "service/clock.h"
#include "service/settings.h"
#include "service/upload_schedule.h"
#include "service/uploader.h"
#include "store/UDatabase.h"
#include "support/nginx_front.h"
#include "tools/localtime.h"
#include "tools/log.h"

namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;
constexpr long kMinuteMs = 60000;

// The fleet's time: every sensor's clock reads it.
struct TFleetTime {
  milliseconds now{0};
};

// One sensor's clock: the fleet's time, and random draws of its own.
class TSensorClock : public oskel::TClock {
 public:
  TSensorClock(const TFleetTime& time, oskel::TimePoint wall0, uint64_t seed)
      : time_(time), wall0_(wall0), engine_(seed) {}
  oskel::TimePoint Now() override {
    return wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(time_.now);
  }
  oskel::SteadyPoint Monotonic() override {
    return oskel::SteadyPoint(std::chrono::hours(1)) +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(time_.now);
  }
  void SleepMs(long) override {}
  double RandomFraction() override { return std::uniform_real_distribution<double>(0, 1)(engine_); }

 private:
  const TFleetTime& time_;
  oskel::TimePoint wall0_;
  std::mt19937_64 engine_;
};

// Requests a simulated minute: tried, and taken (2xx) by the collector.
struct TRequestCounts {
  std::vector<long> tried, taken;
  void Add(long minute, bool ok) {
    Reach(minute);
    ++tried[minute];
    taken[minute] += ok;
  }
  // Makes room for `minute`, which may have seen no request.
  void Reach(long minute) {
    if (static_cast<size_t>(minute) >= tried.size()) {
      tried.resize(minute + 1);
      taken.resize(minute + 1);
    }
  }
};

// The real transport, its calls counted by the fleet's minute.
class TCountedRest : public TRestAPI {
 public:
  TCountedRest(TRestSettings settings, const TFleetTime& time, TRequestCounts& counts)
      : TRestAPI(std::move(settings)), time_(time), counts_(counts) {}
  TRestResult CallAPI(const std::string& url, const std::string& body,
                      TRestMethod method) override {
    TRestResult r = TRestAPI::CallAPI(url, body, method);
    counts_.Add(time_.now.count() / kMinuteMs, r.ok);
    return r;
  }

 private:
  const TFleetTime& time_;
  TRequestCounts& counts_;
};

struct TSensor {
  std::shared_ptr<TSensorClock> clock;
  std::unique_ptr<TStoreConnection> conn;
  std::unique_ptr<TDatabase> db;
  std::unique_ptr<TCountedRest> rest;
  std::unique_ptr<TUploader> uploader;
  std::unique_ptr<TUploadSchedule> schedule;
  long offset_ms = 0;  // its ticks: offset_ms + k minutes
  int tag = 0;
  long long stored = 0;
  TComInfo host;
};

std::string Field(const std::string& line, const char* name) {
  const std::string key = std::string("\"") + name + "\":\"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return line.substr(from, line.find('"', from) - from);
}

long long Backlog(std::vector<TSensor>& fleet) {
  long long unsent = 0;
  for (TSensor& s : fleet) {
    TStoreCounts c;
    if (s.db->Counts(&c).ok()) unsent += c.complete;
  }
  return unsent;
}

}  // namespace

int main(int argc, char** argv) {
  std::string collector = "build/oskel-collector";
  bool with_nginx = false;
  bool event_ids = false;
  long lose_every = 100;
  long sensors = 1000, per_min = 20, steady_min = 20, outage_min = 10, after_min = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--nginx") {
      with_nginx = true;
    } else if (a == "--event-ids") {
      event_ids = true;
    } else if (a == "--lose-answer-every" && has) {
      lose_every = std::atol(argv[++i]);
    } else if (a == "--collector" && has) {
      collector = argv[++i];
    } else if (a == "--sensors" && has) {
      sensors = std::atol(argv[++i]);
    } else if (a == "--events-per-min" && has) {
      per_min = std::atol(argv[++i]);
    } else if (a == "--steady-min" && has) {
      steady_min = std::atol(argv[++i]);
    } else if (a == "--outage-min" && has) {
      outage_min = std::atol(argv[++i]);
    } else if (a == "--after-min" && has) {
      after_min = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "fleet_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Three descriptors a store, and the transport's.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("oskel-fleet-" + std::to_string(getpid()));
  fs::create_directories(dir / "stores");
  oskel::ConfigureLog({(dir / "log.txt").string(), 16u << 20, 1});
  using oskel::bench::StartCollector;
  using oskel::test::FreePort;
  const int collector_port = FreePort();
  const std::string out = (dir / "events.jsonl").string();
  std::vector<std::string> collector_options;
  if (lose_every > 0) collector_options = {"--lose-answer-every", std::to_string(lose_every)};
  if (event_ids) collector_options.push_back("--drop-duplicates");
  int collector_runs = 0;  // each run's own output file: its closing line counts what it did
  auto start_collector = [&] {
    return StartCollector(collector, collector_port, out, dir, collector_options,
                          "collector-" + std::to_string(++collector_runs) + ".out");
  };
  auto collector_process = start_collector();
  if (!collector_process) {
    std::fprintf(stderr, "cannot start %s\n", collector.c_str());
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(collector_port) + "/api/events/add";
  const std::string token = "fleet-bench-token";
  std::unique_ptr<oskel::test::TNginxFront> nginx;
  if (with_nginx) {
    std::string why;
    fs::create_directories(dir / "nginx");
    if (oskel::test::NginxProgram().empty() ||
        !oskel::test::MakeFrontCertificates(dir.string(), &why)) {
      std::fprintf(stderr, "no nginx front: %s\n", why.empty() ? "nginx is missing" : why.c_str());
      return 1;
    }
    nginx = std::make_unique<oskel::test::TNginxFront>(oskel::test::NginxProgram(),
                                                       (dir / "nginx").string(), FreePort(),
                                                       collector_port, dir.string(), token);
    if (!nginx->Start(&why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    url = nginx->url();
  }

  // The service's upload settings at their defaults.
  const TServiceSettings defaults = DefaultSettings();
  TUploadOptions options;
  options.batches = defaults.upload_batches;
  options.budget = milliseconds(UploadBudgetMs(defaults));
  options.retry_after = milliseconds(defaults.tick_ms * 4);
  options.event_id = event_ids;
  TRestSettings rest{defaults.connect_timeout_ms, defaults.read_timeout_ms};
  if (with_nginx) {
    rest.ca_file = (dir / "ca.pem").string();
    rest.client_cert = (dir / "client.pem").string();
    rest.client_key = (dir / "client.key").string();
    rest.bearer_token = token;
  }

  TFleetTime time;
  TRequestCounts counts;
  const oskel::TimePoint wall0 = std::chrono::system_clock::now();
  std::mt19937_64 fleet_rng(20261214);
  std::vector<TSensor> fleet(sensors);
  for (long i = 0; i < sensors; ++i) {
    TSensor& s = fleet[i];
    s.clock = std::make_shared<TSensorClock>(time, wall0, fleet_rng());
    oskel::Status st;
    const std::string db = (dir / "stores" / ("s" + std::to_string(i) + ".db")).string();
    s.conn = TStoreConnection::Open(db, TConfigDefaults::Linux, &st);
    if (!s.conn) {
      std::fprintf(stderr, "sensor %ld: %s\n", i, st.message().c_str());
      return 1;
    }
    s.db = std::make_unique<TDatabase>(*s.conn, s.clock);
    s.rest = std::make_unique<TCountedRest>(rest, time, counts);
    TUploadOptions own = options;
    own.journal = db + "-posting";
    s.uploader = std::make_unique<TUploader>(*s.db, *s.rest, *s.clock, own);
    s.schedule = std::make_unique<TUploadSchedule>(s.clock->RandomFraction());
    s.offset_ms = static_cast<long>(fleet_rng() % 60) * 1000;
    char mac[32];
    std::snprintf(mac, sizeof mac, "02-00-00-00-%02lX-%02lX", (i >> 8) & 0xff, i & 0xff);
    s.host.realMAC = mac;
    s.host.realIP = "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    s.host.Computername = "sensor-" + std::to_string(i);
  }

  const long outage_from = steady_min * kMinuteMs;
  const long outage_to = (steady_min + outage_min) * kMinuteMs;
  const long storing_until = (steady_min + outage_min + after_min) * kMinuteMs;
  const long drain_limit = storing_until + 60 * kMinuteMs;  // no events stored after the run
  std::vector<long long> backlog;  // the fleet's unsent events at the end of each minute
  long long stored = 0;
  const auto real_start = std::chrono::steady_clock::now();
  std::printf(
      "fleet: %ld sensors, %ld events a minute each, %s; collector down from minute %ld "
      "to %ld\n",
      sensors, per_min,
      with_nginx ? "through nginx (TLS, client certificate, token)" : "straight to the collector",
      steady_min, steady_min + outage_min);
  std::printf("  minute  requests tried  taken  backlog at its end\n");
  for (long t = 0; t < drain_limit; t += 1000) {
    time.now = milliseconds(t);
    if (t == outage_from) {
      collector_process.reset();
    }
    if (t == outage_to) collector_process = start_collector();
    for (long i = 0; i < sensors; ++i) {
      TSensor& s = fleet[i];
      if (t < s.offset_ms || (t - s.offset_ms) % kMinuteMs != 0) continue;
      if (t < storing_until) {
        // The minute's events, then the tick.
        const std::string when = oskel::FormatTimestamp(s.clock->Now());
        for (long e = 0; e < per_min; ++e, ++s.stored) {
          s.db->SaveLogs(
              "Event", "Create Process", when,
              "{\"alert_time\":\"" + when +
                  "\",\"object\":\"Process\",\"action\":\"Create\",\"fields\":{\"s\":\"" +
                  std::to_string(i) + "\",\"n\":\"" + std::to_string(s.stored) +
                  "\",\"command_line\":\"/usr/bin/make -j2 all\",\"image_path\":"
                  "\"/usr/bin/make\",\"pid\":\"4242\",\"user\":\"Unix User\\\\build\"}}",
              "", "yes", 1);
        }
        stored += per_min;
      }
      s.tag = (s.tag + 1) % 1440;
      if (s.schedule->Due(s.tag, s.uploader->RetryDue())) {
        s.schedule->Ran(s.uploader->Run(s.host, url));
      }
    }
    if ((t + 1000) % kMinuteMs == 0) {
      const long minute = t / kMinuteMs;
      backlog.push_back(Backlog(fleet));
      counts.Reach(minute);
      std::printf("  %6ld  %14ld  %5ld  %18lld\n", minute, counts.tried[minute],
                  counts.taken[minute], backlog.back());
      std::fflush(stdout);
      if (t >= storing_until && backlog.back() == 0) break;
    }
  }
  const double real_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  for (TSensor& s : fleet) s.uploader.reset();
  collector_process.reset();
  if (nginx) nginx->Stop();

  // The steady rate: the minutes after every sensor's first upload (ticks 4 to 7) and before
  // the outage. The peak: any minute from the collector's return on.
  const long first = std::min<long>(8, steady_min);
  double steady = 0;
  for (long m = first; m < steady_min; ++m) steady += counts.tried[m];
  steady /= std::max<long>(1, steady_min - first);
  long peak = 0, peak_minute = 0, peak_taken = 0;
  for (size_t m = steady_min + outage_min; m < counts.tried.size(); ++m) {
    if (counts.tried[m] > peak) peak = counts.tried[m], peak_minute = static_cast<long>(m);
    peak_taken = std::max(peak_taken, counts.taken[m]);
  }
  long back_minute = -1;  // the backlog back under its steady level after the outage
  const long long steady_backlog =
      backlog.size() > static_cast<size_t>(steady_min) && steady_min > first
          ? *std::max_element(backlog.begin() + first, backlog.begin() + steady_min)
          : 0;
  for (size_t m = steady_min + outage_min; m < backlog.size(); ++m) {
    if (backlog[m] <= steady_backlog) {
      back_minute = static_cast<long>(m);
      break;
    }
  }

  // What the collector received, by content.
  std::unordered_map<long long, int> seen;
  long long lines = 0;
  std::ifstream in(dir / "events.jsonl");
  for (std::string line; std::getline(in, line); ++lines) {
    const std::string s = Field(line, "s"), n = Field(line, "n");
    if (s.empty() || n.empty()) continue;
    ++seen[std::atoll(s.c_str()) * 100000000LL + std::atoll(n.c_str())];
  }
  long long lost = 0, duplicates = 0;
  for (long i = 0; i < sensors; ++i) {
    for (long long n = 0; n < fleet[i].stored; ++n) {
      const auto it = seen.find(i * 100000000LL + n);
      if (it == seen.end()) {
        ++lost;
      } else {
        duplicates += it->second - 1;
      }
    }
  }
  std::printf(
      "steady: %.1f requests a simulated minute (minutes %ld-%ld); peak after the outage: "
      "%ld at minute %ld (%ld taken) = %.2f x steady\n",
      steady, first, steady_min - 1, peak, peak_minute, peak_taken, peak / steady);
  std::printf(
      "backlog: %lld events at the collector's return, back to its steady level (%lld) "
      "at minute %ld; %lld left at the end\n",
      backlog.size() > static_cast<size_t>(steady_min + outage_min - 1)
          ? backlog[steady_min + outage_min - 1]
          : 0,
      steady_backlog, back_minute, backlog.empty() ? 0 : backlog.back());
  // What each run of the collector said at its stop: "..., D duplicates dropped, L answers lost".
  long long dropped = 0, answers_lost = 0;
  for (int run = 1; run <= collector_runs; ++run) {
    std::ifstream said(dir / ("collector-" + std::to_string(run) + ".out"));
    for (std::string line; std::getline(said, line);) {
      const auto count_before = [&line](const std::string& what) {
        const size_t at = line.find(" " + what);
        if (at == std::string::npos) return 0LL;
        const size_t from = line.rfind(' ', at - 1);
        return std::atoll(line.c_str() + (from == std::string::npos ? 0 : from + 1));
      };
      if (line.rfind("oskel-collector: stopped after", 0) != 0) continue;
      dropped += count_before("duplicates dropped");
      answers_lost += count_before("answers lost");
    }
  }
  std::printf(
      "events: %lld stored, %lld lines at the collector, %lld lost, %lld duplicates kept "
      "(by content)\n",
      stored, lines, lost, duplicates);
  std::printf(
      "duplicates: %lld answers lost (every %ld taken requests); %lld events came again, "
      "%lld of them dropped by the collector (event ids %s), %lld kept\n",
      answers_lost, lose_every, dropped + duplicates, dropped, event_ids ? "on" : "off",
      duplicates);
  std::printf("(%.1f s of real time for %zu simulated minutes)\n", real_s, backlog.size());
  fleet.clear();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return lost == 0 && (!event_ids || duplicates == 0) ? 0 : 1;
}
