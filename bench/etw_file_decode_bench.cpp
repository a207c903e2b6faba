// Cost per event of the Windows file source's portable half, which runs for every Kernel-File
// record the session delivers: decoding a payload, and tracking it into a file operation. The
// baseline copies the payload's bytes once (the least any consumer does with a record), so the
// ratios read as "so many payload copies per event".
//
//   build-x/bench/etw_file_decode_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/windows/etw_file_decode.h"
#include "filter/windows/etw_file_tracker.h"

namespace {

struct TBytes {
  std::vector<unsigned char> b;
  TBytes& Le(uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  TBytes& Wide(const std::u16string& s) {
    for (char16_t c : s) Le(c, 2);
    return Le(0, 2);
  }
};

const std::u16string kName = u"\\Device\\HarddiskVolume3\\Users\\someone\\AppData\\Local\\app.dll";

// Write v1, 64-bit pointers.
TBytes WriteV1(uint64_t object) {
  return TBytes().Le(4096, 8).Le(0x11, 8).Le(object, 8).Le(0x44, 8).Le(5, 4).Le(512, 4).Le(0, 4).Le(
      0, 4);
}
// Create v1, 64-bit pointers, FILE_OPEN.
TBytes CreateV1(uint64_t object) {
  return TBytes()
      .Le(0x11, 8)
      .Le(object, 8)
      .Le(5, 4)
      .Le(0x01000060, 4)
      .Le(0x80, 4)
      .Le(1, 4)
      .Wide(kName);
}

void BM_Baseline_CopyPayload(benchmark::State& state) {
  const TBytes p = CreateV1(0xA0);
  for (auto _ : state) {
    std::vector<unsigned char> copy(p.b.begin(), p.b.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Baseline_CopyPayload);

void BM_DecodeWrite(benchmark::State& state) {
  const TBytes p = WriteV1(0xA0);
  for (auto _ : state) {
    auto e = DecodeEtwFileEvent(16, 1, p.b.data(), p.b.size(), 8);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeWrite);

void BM_DecodeCreate(benchmark::State& state) {
  const TBytes p = CreateV1(0xA0);
  for (auto _ : state) {
    auto e = DecodeEtwFileEvent(12, 1, p.b.data(), p.b.size(), 8);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeCreate);

const TEtwDeviceTable kDevices = {{"\\Device\\HarddiskVolume1", "C:"},
                                  {"\\Device\\HarddiskVolume2", "D:"},
                                  {"\\Device\\HarddiskVolume3", "E:"}};

// A write on an open file, reported (the path mapped and copied into the operation).
void BM_TrackWrite(benchmark::State& state) {
  TEtwFileTracker tracker(kDevices);
  const TBytes c = CreateV1(0xA0);
  tracker.OnEvent(*DecodeEtwFileEvent(12, 1, c.b.data(), c.b.size(), 8), 1);
  const TBytes w = WriteV1(0xA0);
  const REtwFileEvent write = *DecodeEtwFileEvent(16, 1, w.b.data(), w.b.size(), 8);
  for (auto _ : state) {
    auto op = tracker.OnEvent(write, 1);
    benchmark::DoNotOptimize(op);
  }
}
BENCHMARK(BM_TrackWrite);

// Opens of ever new FileObjects into a full map: each one forgets the least recently used.
void BM_TrackOpenIntoAFullMap(benchmark::State& state) {
  TEtwFileTracker tracker(kDevices);
  const TBytes c = CreateV1(0);
  REtwFileEvent create = *DecodeEtwFileEvent(12, 1, c.b.data(), c.b.size(), 8);
  uint64_t object = 0;
  for (size_t i = 0; i < TEtwFileTracker::kDefaultCapacity; ++i) {
    create.FileObject = ++object;
    tracker.OnEvent(create, 1);
  }
  for (auto _ : state) {
    create.FileObject = ++object;
    auto op = tracker.OnEvent(create, 1);
    benchmark::DoNotOptimize(op);
  }
}
BENCHMARK(BM_TrackOpenIntoAFullMap);

}  // namespace

BENCHMARK_MAIN();
