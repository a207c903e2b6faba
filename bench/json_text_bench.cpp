// The JSON string writer on the texts every event carries, against copying the same bytes between
// quotes (the floor) and RapidJSON's own writer (a well-tuned peer). Read the ratios, not the
// times.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "json/json_text.h"

namespace {

const std::string& Sample(int kind) {
  static const std::string samples[] = {
      // plain ASCII: a process fields value such as a hash or a command line without escapes
      "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 notepad.exe -n report",
      // a Windows path: backslashes every few characters
      R"(C:\Users\Administrator\AppData\Local\Temp\setup\installer_x64.exe)",
      // non-ASCII text: a French and a Japanese file name
      "C:\\Users\\r\xC3\xA9mi\\Documents\\\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8 "
      "\xC3\xA9t\xC3\xA9.docx",
  };
  return samples[kind];
}

void BM_CopyBetweenQuotes(benchmark::State& state) {
  const std::string& text = Sample(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    out += '"';
    out += text;
    out += '"';
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_AppendQuoted(benchmark::State& state) {
  const std::string& text = Sample(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    oskel::json::AppendQuoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_RapidJsonWriterString(benchmark::State& state) {
  const std::string& text = Sample(static_cast<int>(state.range(0)));
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Arguments: 0 plain ASCII, 1 Windows path, 2 non-ASCII.
BENCHMARK(BM_CopyBetweenQuotes)->DenseRange(0, 2);
BENCHMARK(BM_AppendQuoted)->DenseRange(0, 2);
BENCHMARK(BM_RapidJsonWriterString)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
