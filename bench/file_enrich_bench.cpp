// Enrichment throughput: the file detail record (TCBFile::GetFullData: three digests from one
// read, file facts, host names) and the three digests alone (HashFileOnce) for files of 4 KiB,
// 1 MiB and 1 GiB, against the best a plain program does with the same file: open it, read it
// once, feed each chunk to the three OpenSSL EVP digests. All read the file from the page cache
// (it was just written), so the figures compare hashing work, not the disk. The record and
// HashFileOnce also give the MIME type (libmagic), so the plain program runs a second time with
// libmagic on the first chunk: the baseline for small files, where the type is most of the work.
// The read cap (hash_max_mb) is raised to 2 GiB, so the 1 GiB file is really read.
//
// The writer probe the pass runs before each record (ProbeFileWriters): its cost, against the
// plain program's 4 KiB file; and a writer's open and close of a file while another thread probes
// that file without pause, against the same while that thread only opens and closes it.
//
//   build-x/bench/file_enrich_bench [--benchmark_filter=...]
//
// The files live in a fresh folder under /tmp (real data, not sparse) and are deleted at exit.
// After the table, one line per comparison gives the ratios of real and of CPU times (1.00 = as
// fast as the baseline; above 1 = slower). On a busy host trust the CPU ratio of one-thread work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <magic.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plain_digests.h"
#include "monitors/file/UFile.h"
#include "store/UDatabase.h"
#include "tools/file_reads.h"
#include "tools/file_version_cache.h"
#include "tools/file_writers.h"
#include "tools/hashes.h"

namespace {

struct RBenchFile {
  const char* label;
  uint64_t bytes;
  std::string path;
};

std::string g_dir;
std::vector<RBenchFile> g_files = {
    {"4KiB", 4ull << 10, ""}, {"1MiB", 1ull << 20, ""}, {"1GiB", 1ull << 30, ""}};
std::unique_ptr<TStoreConnection> g_conn;
std::unique_ptr<TDatabase> g_store;
std::unique_ptr<TCBFile> g_monitor;

// Content that no file system can store as holes and no cache can share: a xorshift stream.
void WriteRealData(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull ^ bytes;
  for (uint64_t done = 0; done < bytes;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const uint64_t n = std::min<uint64_t>(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

void BM_DetailRecord(benchmark::State& state) {
  const RBenchFile& f = g_files[state.range(0)];
  state.SetLabel(f.label);
  for (auto _ : state) {
    state.PauseTiming();
    oskel::FileContentCache().Clear();  // each iteration reads the file
    state.ResumeTiming();
    std::string record = g_monitor->GetFullData(f.path);
    if (record.empty()) state.SkipWithError("the detail record failed");
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The three digests alone, from one read: the record's share of the work.
void BM_HashFileOnce(benchmark::State& state) {
  const RBenchFile& f = g_files[state.range(0)];
  state.SetLabel(f.label);
  for (auto _ : state) {
    state.PauseTiming();
    oskel::FileContentCache().Clear();  // each iteration reads the file
    state.ResumeTiming();
    oskel::FileDigests d = oskel::HashFileOnce(f.path);
    if (!d.ok()) state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PlainThreeDigests(benchmark::State& state) {
  const RBenchFile& f = g_files[state.range(0)];
  state.SetLabel(f.label);
  for (auto _ : state) {
    if (!PlainThreeDigests(f.path)) state.SkipWithError("the plain read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same with the MIME type, which the record and HashFileOnce also give (Linux: libmagic).
void BM_PlainDigestsAndType(benchmark::State& state) {
  const RBenchFile& f = g_files[state.range(0)];
  state.SetLabel(f.label);
  for (auto _ : state) {
    if (!PlainThreeDigests(f.path, true)) state.SkipWithError("the plain read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ProbeWriters(benchmark::State& state) {
  const std::string& path = g_files[0].path;
  for (auto _ : state) {
    if (oskel::ProbeFileWriters(path) != oskel::TFileWriters::kNone) {
      state.SkipWithError("the probe did not answer \"no writer\"");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A writer's open and close of the 4 KiB file while another thread, without pause, probes the same
// file (range(0) 1: a writer's open that meets the probe's lease waits for its release) or only
// opens and closes it read-only (range(0) 0: the same contention without a lease, the baseline).
// max_open_us: the longest single open.
void BM_WriterOpen(benchmark::State& state) {
  const std::string& path = g_files[0].path;
  const bool probing = state.range(0) == 1;
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) {
      if (probing) {
        (void)oskel::ProbeFileWriters(path);
      } else {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
    }
  });
  state.SetLabel(probing ? "while probed" : "while read-opened");
  double longest = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    longest = std::max(
        longest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (fd < 0) state.SkipWithError("the writer's open failed");
    else close(fd);
  }
  done = true;
  other.join();
  state.counters["max_open_us"] = longest;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DetailRecord)->Apply(Sizes);
BENCHMARK(BM_HashFileOnce)->Apply(Sizes);
BENCHMARK(BM_PlainThreeDigests)->Apply(Sizes);
BENCHMARK(BM_PlainDigestsAndType)->Apply(Sizes);
BENCHMARK(BM_ProbeWriters)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WriterOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The console table, and each run's real time per iteration kept for the ratios.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        const double n = static_cast<double>(r.iterations);
        real_[r.benchmark_name()] = r.real_accumulated_time / n;
        cpu_[r.benchmark_name()] = r.cpu_accumulated_time / n;
      }
    }
  }
  void PrintRatios() const {
    auto ratio = [&](const std::string& what, const std::string& base) {
      auto a = real_.find(what), b = real_.find(base);
      if (a == real_.end() || b == real_.end() || b->second <= 0 || cpu_.at(base) <= 0) return;
      std::printf("%-34s %6.2f x real, %6.2f x CPU of %s\n", what.c_str(), a->second / b->second,
                  cpu_.at(what) / cpu_.at(base), base.c_str());
    };
    for (const char* size : {"0", "1", "2"}) {
      for (const char* base : {"BM_PlainThreeDigests/", "BM_PlainDigestsAndType/"}) {
        const std::string plain = std::string(base) + size + "/real_time";
        ratio(std::string("BM_HashFileOnce/") + size + "/real_time", plain);
        ratio(std::string("BM_DetailRecord/") + size + "/real_time", plain);
      }
    }
    ratio("BM_ProbeWriters/real_time", "BM_PlainThreeDigests/0/real_time");
    ratio("BM_WriterOpen/1/real_time", "BM_WriterOpen/0/real_time");
  }

 private:
  std::map<std::string, double> real_, cpu_;  // seconds per iteration
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  oskel::SetFileReadCap(2ull << 30);  // hash_max_mb 2048: the 1 GiB file is read
  char tmpl[] = "/tmp/oskel-enrich-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  for (RBenchFile& f : g_files) {
    f.path = g_dir + "/" + f.label + ".bin";
    WriteRealData(f.path, f.bytes);
  }
  oskel::Status st;
  g_conn = TStoreConnection::Open(g_dir + "/data.db", TConfigDefaults::Linux, &st);
  if (!g_conn) {
    std::fprintf(stderr, "cannot open the bench database: %s\n", st.message().c_str());
    return 1;
  }
  g_store = std::make_unique<TDatabase>(*g_conn, nullptr);
  g_monitor = std::make_unique<TCBFile>(*g_store);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  g_monitor.reset();
  g_store.reset();
  g_conn.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
