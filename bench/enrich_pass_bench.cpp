// The enrichment pass as the sensor runs it (TDatabase::GetFullData with the file monitor's detail
// record, default settings: two threads), over pending rows of distinct 4 KiB files, against the
// best a plain program does with the same files on one thread: open, one read, the three digests
// (OpenSSL EVP), libmagic on the bytes read, fstat; and the same plain program on two threads, as
// many as the pass uses by default. Interleaved rounds, medians. A second pass over the same,
// unchanged files shows what the memory of file versions saves; a pass without the writer probe
// (which asks the kernel, per row, whether the file is still open for writing) shows its share.
//
//   build-x/bench/enrich_pass_bench [FILES]      (default 3000 files a round)
#include <fcntl.h>
#include <magic.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json_text.h"
#include "monitors/file/UFile.h"
#include "store/UDatabase.h"
#include "tools/file_version_cache.h"
#include "tools/log.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::vector<std::string> MakeFiles(const fs::path& dir, int n, bool text) {
  std::mt19937_64 rng(n * 7 + (text ? 1 : 0));
  std::vector<std::string> paths;
  std::string bytes(4096, '\0');
  for (int i = 0; i < n; ++i) {
    for (char& c : bytes) {
      c = text ? static_cast<char>("abcdefgh ijklmnop\n"[rng() % 18]) : static_cast<char>(rng());
    }
    const std::string path = (dir / ("f" + std::to_string(i) + (text ? ".txt" : ".bin"))).string();
    std::ofstream(path, std::ios::binary) << bytes;
    paths.push_back(path);
  }
  return paths;
}

// The plain program: the same facts of each file in `paths[from, to)`; true when every file got
// an answer.
bool PlainFacts(const std::vector<std::string>& paths, size_t from, size_t to) {
  magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
  magic_load(m, nullptr);
  const EVP_MD* md[3] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
  EVP_MD_CTX* ctx[3] = {EVP_MD_CTX_new(), EVP_MD_CTX_new(), EVP_MD_CTX_new()};
  std::vector<unsigned char> buf(64 * 1024);
  size_t answers = 0;
  for (size_t f = from; f < to; ++f) {
    int fd = open(paths[f].c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    for (int i = 0; i < 3; ++i) EVP_DigestInit_ex2(ctx[i], md[i], nullptr);
    ssize_t n, head = -1;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      if (head < 0) head = n;
      for (int i = 0; i < 3; ++i) EVP_DigestUpdate(ctx[i], buf.data(), static_cast<size_t>(n));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len;
    for (int i = 0; i < 3; ++i) EVP_DigestFinal_ex(ctx[i], out, &len);
    const char* type = magic_buffer(m, buf.data(), static_cast<size_t>(std::max<ssize_t>(head, 0)));
    answers += type != nullptr;
    close(fd);
  }
  for (EVP_MD_CTX* c : ctx) EVP_MD_CTX_free(c);
  magic_close(m);
  return answers == to - from;
}

// The plain program on `threads` threads (each its own share of the files, its own libmagic
// handle): files/s.
double PlainRate(const std::vector<std::string>& paths, int threads) {
  std::vector<std::thread> workers;
  std::vector<char> ok(static_cast<size_t>(threads), 0);
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ok[static_cast<size_t>(t)] =
          PlainFacts(paths, paths.size() * t / threads, paths.size() * (t + 1) / threads);
    });
  }
  for (std::thread& w : workers) w.join();
  const double secs = Seconds(start);
  for (char o : ok) {
    if (!o) return 0;
  }
  return paths.size() / secs;
}

struct RPassRun {
  double first = 0;   // rows/s, every file read
  double second = 0;  // rows/s, the same files again, unchanged
};

RPassRun PassRate(const fs::path& dir, const std::vector<std::string>& paths, int round,
                  bool probe = true) {
  RPassRun run;
  const std::string db = (dir / ("pass" + std::to_string(round) + ".db")).string();
  oskel::Status st;
  auto conn = TStoreConnection::Open(db, TConfigDefaults::Linux, &st);
  if (!conn) return run;
  TDatabase store(*conn, nullptr);
  TCBFile monitor(store);
  store.SetDetailBuilder([&](const std::string& path) { return monitor.GetFullData(path); });
  if (!probe) store.SetWriterProbe({});
  auto fill = [&] {
    for (const std::string& path : paths) {
      const std::string fields = oskel::json::StringObject({{"file_path", path}, {"pid", "1"}});
      store.SaveLogs("Event", "Write File", "2024-03-05 12:00:00",
                     oskel::json::AlertEnvelope("2024-03-05 12:00:00", "File", "Write", fields), "",
                     "no", 1);
    }
    store.Flush();
  };
  oskel::FileContentCache().Clear();
  fill();
  auto start = Clock::now();
  store.GetFullData();
  run.first = paths.size() / Seconds(start);
  fill();
  start = Clock::now();
  store.GetFullData();
  run.second = paths.size() / Seconds(start);
  TStoreCounts counts;
  if (!store.Counts(&counts).ok() || counts.pending != 0) {
    std::fprintf(stderr, "the pass left %lld rows pending\n",
                 static_cast<long long>(counts.pending));
  }
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  const fs::path dir =
      fs::temp_directory_path() / ("oskel-enrich-pass-" + std::to_string(getpid()));
  fs::create_directories(dir);
  oskel::ConfigureLog({(dir / "log.txt").string(), 64u << 20, 1});
  for (bool text : {false, true}) {
    const std::vector<std::string> paths = MakeFiles(dir, n, text);
    std::vector<double> plain, plain2, first, second, unprobed;
    for (int round = 0; round < 3; ++round) {
      plain.push_back(PlainRate(paths, 1));
      plain2.push_back(PlainRate(paths, 2));
      RPassRun run = PassRate(dir, paths, round + (text ? 10 : 0));
      first.push_back(run.first);
      second.push_back(run.second);
      unprobed.push_back(PassRate(dir, paths, round + (text ? 30 : 20), false).first);
    }
    std::printf("%s 4 KiB files, %d a round (medians of 3):\n", text ? "text" : "random", n);
    std::printf("  plain program, 1 thread   %8.0f files/s\n", Median(plain));
    std::printf("  plain program, 2 threads  %8.0f files/s\n", Median(plain2));
    std::printf(
        "  enrichment pass           %8.0f rows/s = %.2f x plain, %.2f x plain on 2 threads\n",
        Median(first), Median(first) / Median(plain), Median(first) / Median(plain2));
    std::printf("  again, files unchanged    %8.0f rows/s = %.2f x plain\n", Median(second),
                Median(second) / Median(plain));
    std::printf("  pass without writer probe %8.0f rows/s: the probe costs %.0f %%\n",
                Median(unprobed), 100.0 * (1 - Median(first) / Median(unprobed)));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
