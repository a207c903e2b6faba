/*
 * Builds the JSON texts the uploader posts. Each stored row becomes an event object that carries
 * the host's MAC, IP and computer name, and the objects are joined into one bracketed array.
 * IsJson decides for each row whether its data is embedded raw or quoted, so a malformed row
 * cannot break the array. AppendEventObject ends every object with a comma, and BuildBatchText
 * drops the last one before closing the bracket. RunUploadStep runs one TUploader step with
 * default options and only the batch count set.
 */
#include "service/upload.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <exception>

#include "json/json_text.h"
#include "tools/localtime.h"
#include "tools/log.h"

namespace {

using oskel::json::AppendJsonText;
using oskel::json::AppendQuoted;

// Strict: valid UTF-8, nothing after the value, no recursion (a deeply nested row cannot exhaust
// the stack).
bool IsJson(const std::string& text) {
  // The handler ignores every parse event; only whether the parse succeeds matters.
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  rapidjson::StringStream in(text.c_str());
  // Without the stop-when-done flag, anything after the root value is a parse error.
  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  // StringStream stops at a NUL: text holding one is not JSON either.
  if (text.find('\0') != std::string::npos) return false;
  return !reader.Parse<kFlags>(in, ignore).IsError();
}

void AppendEventObject(std::string& out, const RLog& log, const TComInfo& host,
                       const std::string& time_send, bool data_is_json, bool event_id) {
  out += "{\"mac\": ";
  AppendQuoted(out, host.realMAC);
  out += ", \"ip\": ";
  AppendQuoted(out, host.realIP);
  out += ", \"computer_name\": ";
  AppendQuoted(out, host.Computername);
  out += ", \"alert_info\": ";
  // JSON data is copied in as it is; any other text is escaped into a JSON string.
  if (data_is_json) {
    AppendJsonText(out, log.data);
  } else {
    AppendQuoted(out, log.data);
  }
  out += ", \"alert_type\": ";
  AppendQuoted(out, log.name);
  out += ", \"alert_source\": \"EDR\", \"alert_level_id\": ";
  out += std::to_string(log.level);
  out += ", \"event_time\": ";
  AppendQuoted(out, log.log_time);
  out += ", \"time_send\": ";
  AppendQuoted(out, time_send);
  if (event_id) {
    out += ", \"event_id\": ";
    AppendQuoted(out, log.event_id);
  }
  // The trailing comma is left for the caller to remove or to follow with the next object.
  out += "},";
}

}  // namespace

std::string BuildBatchText(const TListLog& logs, const TComInfo& host, oskel::TClock& clock,
                           bool log_bad_rows, bool event_ids) {
  std::string batch = "[";
  // Two bytes for the brackets, plus each row's variable texts and 256 for keys, MAC, IP, level
  // and times. For example, two rows with 1000-byte data, a 20-byte name, a 30-byte event_id and a
  // 10-byte computer name give 2 + 2 × 1316 = 2634.
  size_t room = 2;  // grown once, not by doubling through a half-megabyte batch
  for (const RLog& log : logs) {
    room += log.data.size() + log.name.size() + log.event_id.size() + host.Computername.size() +
            256;
  }
  batch.reserve(room);
  for (const RLog& log : logs) {
    const bool data_is_json = IsJson(log.data);
    if (!data_is_json && log_bad_rows) {
      oskel::Log("invalid event data in row " + std::to_string(log.rowid) +
                 ": sent as a JSON string");
    }
    // The clock is read once per row, so the rows of one batch can carry different time_send
    // values.
    AppendEventObject(batch, log, host, oskel::FormatTimestamp(clock.Now()), data_is_json,
                      event_ids);
  }
  // The string always starts with "[", so there is a character to drop; after any row it is the
  // last object's comma.
  batch.pop_back();
  batch += ']';
  return batch;
}

std::string BuildEventObject(const RLog& log, const TComInfo& host, const std::string& time_send,
                             bool event_id) {
  std::string out;
  // No logging here: a row whose data is not JSON is quoted without notice.
  AppendEventObject(out, log, host, time_send, IsJson(log.data), event_id);
  return out;
}

std::string BuildUploadBatch(const TListLog& logs, const TComInfo& host, oskel::TClock& clock) {
  // Neither bad rows are logged nor event ids added.
  return BuildBatchText(logs, host, clock, false);
}

TUploadResult RunUploadStep(TDatabase& db, const TComInfo& host, TRestAPI& rest,
                            const std::string& collector_url, oskel::TClock& clock, int batches) {
  // Apart from the batch count the options keep their defaults, with no journal, no budget and no
  // retry wait.
  TUploadOptions options;
  options.batches = batches;
  TUploader uploader(db, rest, clock, options);
  return uploader.Run(host, collector_url);
}
