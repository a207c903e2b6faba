// The cost of building one full upload batch (500 events of about 600 bytes), against a baseline
// in the same run that only concatenates the same texts without checking that each row's data is
// JSON. Read the ratio of the two, not the absolute times.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json_text.h"
#include "service/upload.h"

namespace {

TListLog Rows() {
  TListLog logs;
  for (int i = 0; i < 500; ++i) {
    RLog r;
    r.type_log = "Event";
    r.name = "Write File";
    r.log_time = "2024-05-01 13:07:09";
    r.data = "{\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"File\",\"action\":\"Write\","
             "\"fields\":{\"file_path\":\"C:\\\\Users\\\\alice\\\\Documents\\\\report-" +
             std::to_string(i) +
             ".docx\",\"process_name\":\"WINWORD.EXE\",\"pid\":\"4242\",\"user\":\"DOMAIN\\\\alice\","
             "\"md5\":\"0123456789ABCDEF0123456789ABCDEF\",\"sha1\":\"0123456789ABCDEF0123456789ABCDE"
             "F01234567\",\"sha256\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789"
             "abcdef\",\"signer\":\"none\",\"owner\":\"DOMAIN\\\\alice\",\"mime\":\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.document\",\"size\":\"48213\"}}";
    r.level = 2;
    logs.push_back(std::move(r));
  }
  return logs;
}

TComInfo Host() {
  TComInfo h;
  h.realMAC = "00-1A-2B-3C-4D-5E";
  h.realIP = "192.0.2.20";
  h.Computername = "WS-01";
  return h;
}

void BM_BuildUploadBatch(benchmark::State& state) {
  const TListLog logs = Rows();
  const TComInfo host = Host();
  oskel::TManualClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(BuildUploadBatch(logs, host, clock));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(logs.size()));
}
BENCHMARK(BM_BuildUploadBatch);

// Baseline: the same text, the data inserted without the JSON check.
void BM_ConcatenateOnly(benchmark::State& state) {
  const TListLog logs = Rows();
  const TComInfo host = Host();
  oskel::TManualClock clock;
  using oskel::json::AppendQuoted;
  for (auto _ : state) {
    std::string batch = "[";
    for (const RLog& log : logs) {
      batch += "{\"mac\": ";
      AppendQuoted(batch, host.realMAC);
      batch += ", \"ip\": ";
      AppendQuoted(batch, host.realIP);
      batch += ", \"computer_name\": ";
      AppendQuoted(batch, host.Computername);
      batch += ", \"alert_info\": " + log.data + ", \"alert_type\": ";
      AppendQuoted(batch, log.name);
      batch += ", \"alert_source\": \"EDR\", \"alert_level_id\": " + std::to_string(log.level) +
               ", \"event_time\": ";
      AppendQuoted(batch, log.log_time);
      batch += ", \"time_send\": ";
      AppendQuoted(batch, oskel::FormatTimestamp(clock.Now()));
      batch += "},";
    }
    batch.back() = ']';
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(logs.size()));
}
BENCHMARK(BM_ConcatenateOnly);

}  // namespace

BENCHMARK_MAIN();
