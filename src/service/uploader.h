// The upload of the timer, run every fourth tick: complete, unsent events to the collector in
// batches of 500, at least once, keeping pace with a busy host.
//
// - Drain: a full batch is followed at once by the next, until a pick comes back short, a post
//   fails, `batches` batches went out or the time budget is spent. The batches share one
//   connection (TRestAPI keeps it), which the step closes at its end unless it leaves the sensor
//   behind (the next tick goes on draining on it). While a full batch is posted, the next one is
//   picked, stamped and built on a second thread (the store's work overlaps the collector's); it
//   is logged just before its own post, and handed back unposted when the post before it fails
//   or the budget runs out meanwhile.
// - At least once across crashes: before a batch's stamps commit, the journal file names its row
//   ids and those of the batch still in flight (written aside, synced, renamed); a sensor killed
//   during the upload leaves the journal, and the next start (or the next tick, after a hand-back
//   that failed) offers those rows again. The journal goes when the upload ends settled.
// - A batch the collector refuses for good (400, 413) is split in halves down to single events;
//   an event refused alone is set aside (TDatabase::SetAside), logged once and not offered again,
//   so it never holds back the events after it.
// - A collector that fails (5xx, no answer) gets the batch back into the store and is left alone
//   for a while: the wait doubles with each failure in a row, up to four times the first, and each
//   wait is cut by a random part of up to half (TClock::RandomFraction), so a fleet that failed
//   together does not come back together. The wait and the time budget run on the monotonic
//   clock, so a step of the wall clock neither stalls nor rushes delivery.
// - A collector that refuses the sensor's credentials (401, 403, or a TLS front's 400 for a client
//   certificate missing or not trusted: CredentialsRefused) is treated as failing: the batch goes
//   back unsent, nothing is set aside, and the log says so, and why, once when the refusal starts
//   and once when the credentials are accepted again.
// - With event ids on, every offer of an event carries the same "event_id", so a collector can
//   keep the first copy of an event that at-least-once delivery brings twice.
// - A collector that does not take gzip bodies (415 while they are sent gzip) turns gzip off for
//   good, with one log line, and the same batch goes again plain.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "inventory/UComputer.h"
#include "service/URestAPI.h"
#include "service/clock.h"
#include "store/UDatabase.h"

// The most rows GetNewLogs hands out at a time: a smaller batch means none was left.
inline constexpr size_t kUploadBatchRows = 500;

struct TUploadResult {
  int picked = 0;        // rows handed out by GetNewLogs
  int sent = 0;          // rows the collector accepted
  int refused = 0;       // rows the collector refused on their own, set aside
  bool posted = false;   // a request was made
  bool ok = true;        // false when a post failed (its rows were handed back)
  bool waiting = false;  // nothing was tried: the collector failed lately (back-off)
  bool behind = false;   // the step ended on its budget or its batch count after a full batch
  long credentials_refused = 0;  // the HTTP status (401, 403, 400) that refused the credentials
  std::string credentials_refusal;  // ... and why (CredentialsRefusal): "HTTP 401", ...
  std::string error;
};

struct TUploadOptions {
  int batches = 400;                         // at most this many batches a step
  std::chrono::milliseconds budget{0};       // no new batch after this long; zero: no limit
  std::string journal;                       // the journal file; "" for none
  std::chrono::milliseconds retry_after{0};  // the first wait after a failure; zero: none
  bool event_id = false;  // each event object carries its row's event_id (RLog::event_id)
};

// What the last steps did, for `oskel status` and the terminal.
struct TUploadStatus {
  std::string last_time;    // local time of the last step that tried to post; "" before
  int last_sent = 0;        // events it delivered
  std::string last_result;  // "ok", "nothing to send", "failed: ...", "waiting until ..."
  long long delivered = 0;  // events delivered since start
  long long refused = 0;    // events set aside since start
  // While the collector refuses the sensor's credentials: its answer (401, 403, 400 from a TLS
  // front that wants a client certificate) and why (CredentialsRefusal); 0 and "" otherwise.
  long credentials_refused = 0;
  std::string credentials_refusal;
};

class TUploader {
 public:
  TUploader(TDatabase& db, TRestAPI& rest, oskel::TClock& clock, TUploadOptions options);

  // Offers again the rows a post left stamped without an answer (a journal from a killed sensor
  // or from a hand-back that failed). false while they could not be handed back.
  bool Recover();

  // One upload step; the batches are logged as "parameter_event: <batch>" (also an empty one).
  TUploadResult Run(const TComInfo& host, const std::string& url);

  const TUploadStatus& Status() const { return status_; }

  // A failed step's wait is over: the next tick may try again without waiting for the schedule.
  bool RetryDue() { return failures_ > 0 && clock_.Monotonic() >= retry_at_; }

  // The rows stamped for a post that is not settled yet: from their pick until the collector's
  // answer (or until they are handed back), and those of a journal whose hand-back failed. The
  // store's retention never deletes them (TDatabase::SetInFlightRows). Any thread.
  std::vector<int64_t> InFlightRows() const;

 private:
  // A batch picked for a post: its rows (stamped and journalled) and its body.
  struct RPick {
    TListLog logs;
    std::string body;
  };
  // Picks, stamps and builds the next batch. The journal is rewritten to name `in_flight` (the
  // rows of a post not yet answered) and the new rows; `*journalled` is set once it was written.
  RPick Pick(const TComInfo& host, const TListLog& in_flight, bool* journalled);
  // Sets (or, with no rows, clears) what InFlightRows answers.
  void SetInFlight(const TListLog& rows);
  // Posts `body`, the batch of `logs`, splitting what the collector refuses for good; what a
  // failed post did not deliver goes to `undelivered`. false after such a failure.
  bool Post(const TListLog& logs, const std::string& body, const TComInfo& host,
            const std::string& url, TUploadResult* result, TListLog* undelivered);
  void Failed(const std::string& error);

  TDatabase& db_;
  TRestAPI& rest_;
  oskel::TClock& clock_;
  TUploadOptions options_;
  int failures_ = 0;  // failed steps in a row
  oskel::SteadyPoint retry_at_{};  // on the monotonic clock: a wall-clock step moves it not
  TUploadStatus status_;
  mutable std::mutex in_flight_lock_;  // guards in_flight_
  std::vector<int64_t> in_flight_;
};
