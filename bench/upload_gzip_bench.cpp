// Wire bytes per event of an upload batch, plain against gzip (upload_gzip), for a mix of rows
// shaped as docs/FORMATS.md shows them: a quarter process starts, a quarter process ends, half
// file writes with their detail record. Process rows name 20 programs (their digests repeat, as a
// host's programs do); every written file has digests of its own (random hex, which does not
// compress: the pessimistic case). The counters plain_bytes_per_event, gzip_bytes_per_event and
// gzip_ratio are the figures; the times compare compressing a batch with building it.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "service/clock.h"
#include "service/gzip.h"
#include "service/upload.h"

namespace {

// Returns `digits` hex characters, each picked by rng() % 16 from an upper- or lower-case set. One
// call advances rng once per character, so the order of calls in MixedRows fixes every later draw.
std::string Hex(std::mt19937_64& rng, int digits, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += set[rng() % 16];
  return out;
}

// One program's identity: its escaped path, its name and three digests. They are drawn once and
// reused by every process row that picks this program.
struct RImage {
  std::string path, exe, md5, sha1, sha256;
};

// The seed is fixed, so every pick, pid and digest comes out the same on each call, and both
// benchmarks measure identical rows.
TListLog MixedRows() {
  std::mt19937_64 rng(42);
  std::vector<RImage> images;
  const char* names[] = {"bash", "python3", "git", "make", "cc1plus", "ld", "ssh", "curl",
                         "systemctl", "journalctl", "cron", "sshd", "apt-get", "dpkg", "tar",
                         "gzip", "sed", "awk", "grep", "find"};
  for (const char* n : names) {
    // The path uses the same escaped slashes as the row text. The digests are md5 (32 upper-case),
    // sha1 (40 upper-case) and sha256 (64 lower-case).
    images.push_back({std::string("\\/usr\\/bin\\/") + n, n, Hex(rng, 32, true), Hex(rng, 40, true),
                      Hex(rng, 64, false)});
  }
  TListLog logs;
  // i % 4 chooses the row kind: 0 is a process start, 1 is a process end, and 2 and 3 are file
  // writes. Of the 500 rows, that gives 125, 125 and 250.
  for (int i = 0; i < 500; ++i) {
    const RImage& im = images[rng() % images.size()];
    const RImage& parent = images[rng() % images.size()];
    // Pids step by 7 per row plus a draw of 0 to 4, so no two collide. Row 3 gets 200021 to
    // 200025, and row 4 gets 200028 to 200032.
    const std::string pid = std::to_string(200000 + i * 7 + static_cast<int>(rng() % 5));
    // The seconds cycle through 10 to 59: row 0 gets :10, row 49 gets :59 and row 50 gets :10
    // again.
    const std::string time = "2026-12-14 03:20:" + std::to_string(10 + i % 50);
    RLog r;
    r.type_log = "Event";
    r.log_time = time;
    r.level = 1;
    const std::string common =
        "\"fqdn\":\"build-07.fleet.example\",\"host_name\":\"build-07\",\"integrity_level\":"
        "\"Unknown\",\"sid\":\"S-1-22-1-1000\",\"user\":\"Unix User\\\\builder\",\"uid\":\"1000\","
        "\"signature_valid\":\"not signed\",\"signer\":\"none\"";
    // Both process kinds repeat the chosen image's digests, so gzip can find them again across
    // rows.
    if (i % 4 == 0) {
      r.name = "Create Process";
      r.data = "{\"alert_time\":\"" + time + "\",\"object\":\"Process\",\"action\":\"Create\","
               "\"fields\":{\"command_line\":\"" + im.exe + " --job=" + std::to_string(i) +
               " \\/home\\/builder\\/src\\/project-" + std::to_string(i % 13) +
               "\",\"image_path\":\"" + im.path + "\",\"exe\":\"" + im.exe +
               "\",\"current_working_directory\":\"\\/usr\\/bin\\/\",\"md5_hash\":\"" + im.md5 +
               "\",\"pid\":\"" + pid + "\",\"sha1_hash\":\"" + im.sha1 + "\",\"sha256_hash\":\"" +
               im.sha256 + "\",\"parent_image_path\":\"" + parent.path + "\",\"parent_exe\":\"" +
               parent.exe + "\",\"ppid\":\"" + std::to_string(199000 + i) + "\"," + common +
               ",\"access_level\":\"nil\",\"call_trace\":\"nil\",\"env_vars\":\"nil\",\"guid\":"
               "\"nil\",\"parent_commandline\":\"nil\",\"parent_guid\":\"nil\",\"target_address\":"
               "\"nil\",\"target_guid\":\"nil\",\"target_name\":\"nil\",\"target_pid\":\"nil\"}}";
    } else if (i % 4 == 1) {
      r.name = "Terminate Process";
      r.data = "{\"alert_time\":\"" + time + "\",\"object\":\"Process\",\"action\":\"Terminate\","
               "\"fields\":{\"image_path\":\"" + im.path + "\",\"exe\":\"" + im.exe +
               "\",\"current_working_directory\":\"\\/usr\\/bin\\/\",\"md5_hash\":\"" + im.md5 +
               "\",\"pid\":\"" + pid + "\",\"sha1_hash\":\"" + im.sha1 + "\",\"sha256_hash\":\"" +
               im.sha256 + "\"," + common +
               ",\"command_line\":\"nil\",\"guid\":\"nil\",\"parent_commandline\":\"nil\","
               "\"parent_exe\":\"nil\",\"parent_guid\":\"nil\",\"parent_image_path\":\"nil\",\"ppid\":"
               "\"nil\",\"target_address\":\"nil\",\"target_guid\":\"nil\",\"target_name\":\"nil\","
               "\"target_pid\":\"nil\"}}";
    } else {
      r.name = "Write File";
      // Write rows take level 2; process rows keep the 1 set above.
      r.level = 2;
      // The name is unique per row (row 6 gives obj-6.o), and the three digests below are drawn
      // fresh for every write.
      const std::string name = "obj-" + std::to_string(i) + ".o";
      r.data = "{\"alert_time\":\"" + time + "\",\"object\":\"File\",\"action\":\"Write\","
               "\"fields\":{\"extention\":\".o\",\"file_name\":\"" + name +
               "\",\"file_path\":\"\\/home\\/builder\\/src\\/project-" + std::to_string(i % 13) +
               "\\/build\\/" + name + "\",\"pid\":\"" + pid +
               "\",\"company\":\"\",\"content\":\"\",\"creation_time\":\"2026\\/12\\/14  03:20:25\","
               "\"fqdn\":\"build-07.fleet.example\",\"group\":\"Unix Group\\\\builder\",\"hostname\":"
               "\"build-07\",\"md5_hash\":\"" + Hex(rng, 32, true) +
               "\",\"mime_type\":\"application\\/x-object\",\"mode\":\"regular\",\"owner\":\"Unix "
               "User\\\\builder\",\"sha1_hash\":\"" + Hex(rng, 40, true) + "\",\"sha256_hash\":\"" +
               Hex(rng, 64, false) +
               "\",\"signature_valid\":\"no\",\"signer\":\"none\",\"user\":\"\",\"uid\":\"1000\","
               "\"gid\":\"nil\",\"image_path\":\"nil\",\"link_target\":\"nil\",\"ppid\":\"nil\","
               "\"previous_creation_time\":\"nil\"}}";
    }
    logs.push_back(std::move(r));
  }
  return logs;
}

// The host record passed to every batch build; only MAC, IP and computer name are set.
TComInfo Host() {
  TComInfo h;
  h.realMAC = "02-FC-00-00-00-07";
  h.realIP = "10.20.30.47";
  h.Computername = "build-07";
  return h;
}

// The baseline: building the batch, as every upload does.
void BM_BuildBatch(benchmark::State& state) {
  // The rows are built before the timed loop, so only BuildUploadBatch is measured. The same clock
  // object serves every iteration.
  const TListLog logs = MixedRows();
  oskel::TManualClock clock;
  // DoNotOptimize keeps the built batch from being discarded as unused.
  for (auto _ : state) benchmark::DoNotOptimize(BuildUploadBatch(logs, Host(), clock));
}
BENCHMARK(BM_BuildBatch);

// Building it and compressing it; the counters give the bytes on the wire.
void BM_BuildAndGzipBatch(benchmark::State& state) {
  const TListLog logs = MixedRows();
  oskel::TManualClock clock;
  // Only the last iteration's sizes survive to become the counters.
  size_t plain = 0, packed = 0;
  for (auto _ : state) {
    const std::string batch = BuildUploadBatch(logs, Host(), clock);
    std::string gz;
    // A failed compression marks the run as errored through SkipWithError.
    if (!oskel::GzipCompress(batch, &gz).ok()) state.SkipWithError("gzip failed");
    plain = batch.size();
    packed = gz.size();
    benchmark::DoNotOptimize(gz);
  }
  // Per-event figures divide by the row count: a 400000-byte batch over 500 rows gives 800 bytes
  // per event.
  state.counters["plain_bytes_per_event"] = static_cast<double>(plain) / logs.size();
  state.counters["gzip_bytes_per_event"] = static_cast<double>(packed) / logs.size();
  // Packed over plain is below 1 when gzip shrinks the batch. An empty plain batch gives 0 instead
  // of a division by zero.
  state.counters["gzip_ratio"] = plain == 0 ? 0 : static_cast<double>(packed) / plain;
}
BENCHMARK(BM_BuildAndGzipBatch);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs both registered benchmarks.
BENCHMARK_MAIN();
