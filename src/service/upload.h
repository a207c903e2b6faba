// The upload step of the timer: complete, unsent events to the collector, at least once.
#pragma once

#include <string>

#include "inventory/UComputer.h"
#include "service/URestAPI.h"
#include "service/clock.h"
#include "service/uploader.h"
#include "store/UDatabase.h"

// The event object of `log`, trailing comma included:
// {"mac": <mac>, "ip": <ip>, "computer_name": <name>, "alert_info": <data>, "alert_type": <name>,
// "alert_source": "EDR", "alert_level_id": <level>, "event_time": <log_time>, "time_send": <time>},
// with `event_id`, ", \"event_id\": <log.event_id>" before the closing brace.
// Texts are JSON strings; `data` goes in unchanged when it is JSON, else as a JSON string, so the
// batch stays valid JSON whatever a row holds.
std::string BuildEventObject(const RLog& log, const TComInfo& host, const std::string& time_send,
                             bool event_id = false);

// "[" + the event objects, each stamped with the clock's local time as it is built, with the last
// character removed and "]" appended: a JSON array, or "]" alone when `logs` is empty.
std::string BuildUploadBatch(const TListLog& logs, const TComInfo& host, oskel::TClock& clock);

// BuildUploadBatch; with `log_bad_rows`, a row whose data is not JSON is named in the log; with
// `event_ids`, each object carries its row's event_id (BuildEventObject).
std::string BuildBatchText(const TListLog& logs, const TComInfo& host, oskel::TClock& clock,
                           bool log_bad_rows, bool event_ids = false);

// One TUploader step with up to `batches` batches, no journal, no time budget and no back-off:
// GetNewLogs, build, log "parameter_event: <batch>", post. An empty batch is logged and not
// posted; a batch of fewer than kUploadBatchRows rows is the last. A post that fails (no
// connection, time-out, a status other than 2xx and other than a refusal, a transport that
// throws) hands its rows back with ReleaseSent, so the next step offers them again, and ends the
// step.
TUploadResult RunUploadStep(TDatabase& db, const TComInfo& host, TRestAPI& rest,
                            const std::string& collector_url, oskel::TClock& clock, int batches);
