// Enrichment throughput: the file detail record (TCBFile::GetFullData: three digests from one
// read, file facts, host names) for files of 4 KiB, 1 MiB and 1 GiB, against the baseline of
// `openssl dgst` run three times, once per digest, on the same file. Both read the file from the
// page cache (it was just written), so the figures compare hashing work, not the disk.
//
//   build-x/bench/file_enrich_bench [--benchmark_filter=...]
//
// The files live in a fresh folder under /tmp (real data, not sparse) and are deleted at exit.
// Compare the two rows of one size: bytes_per_second and items_per_second (records per second).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "monitors/file/UFile.h"
#include "store/UDatabase.h"
#include "tools/file_version_cache.h"
#include "tools/hashes.h"

extern char** environ;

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

// Runs a program with fixed arguments, its output discarded; false when it fails.
bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

void BM_OpensslDgstThreeTimes(benchmark::State& state) {
  const RBenchFile& f = g_files[state.range(0)];
  state.SetLabel(f.label);
  auto children_cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = children_cpu();
  for (auto _ : state) {
    for (const char* digest : {"-md5", "-sha1", "-sha256"}) {
      if (!Run({"openssl", "dgst", digest, "-r", f.path})) state.SkipWithError("openssl failed");
    }
  }
  // The work is in the openssl processes: their CPU time per iteration, in seconds.
  state.counters["child_cpu_s"] = (children_cpu() - cpu_before) / state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DetailRecord)->Apply(Sizes);
BENCHMARK(BM_HashFileOnce)->Apply(Sizes);
BENCHMARK(BM_OpensslDgstThreeTimes)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_monitor.reset();
  g_store.reset();
  g_conn.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
