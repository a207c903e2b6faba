#include "service/uploader.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <future>
#include <sstream>

#include "service/upload.h"
#include "tools/fs.h"
#include "tools/localtime.h"
#include "tools/log.h"

namespace {

// A journal names at most one batch: 500 row ids of at most 20 digits each, with room to spare.
constexpr std::uint64_t kJournalMaxBytes = 64 * 1024;

// A status the collector gives to a request it will never take as it is: too large, or not what
// it accepts. Anything else (5xx, no answer) may pass later.
bool RefusedForGood(const TRestResult& reply) {
  return !reply.ok && (reply.status == 400 || reply.status == 413);
}

TRestResult Call(TRestAPI& rest, const std::string& url, const std::string& body) {
  try {
    return rest.CallAPI(url, body, TRestMethod::Post);
  } catch (const std::exception& e) {
    oskel::Log(std::string("Call API err: ") + e.what());
    return {false, 0, e.what(), ""};
  } catch (...) {
    oskel::Log("Call API err: unknown error");
    return {false, 0, "unknown error", ""};
  }
}

std::string JournalText(const TListLog& logs) {
  std::string text;
  for (const RLog& log : logs) text += std::to_string(log.rowid) + "\n";
  return text;
}

TListLog JournalRows(const std::string& text) {
  TListLog rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    int64_t rowid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), rowid);
    if (ec == std::errc() && end == line.data() + line.size() && rowid > 0) {
      rows.emplace_back();
      rows.back().rowid = rowid;
    }
  }
  return rows;
}

}  // namespace

TUploader::TUploader(TDatabase& db, TRestAPI& rest, oskel::TClock& clock, TUploadOptions options)
    : db_(db), rest_(rest), clock_(clock), options_(std::move(options)) {}

bool TUploader::Recover() {
  if (options_.journal.empty() || !oskel::FileExists(options_.journal)) return true;
  std::string text;
  oskel::Status read = oskel::ReadOwnFile(options_.journal, &text, kJournalMaxBytes);
  if (!read.ok()) {
    // Not a journal this sensor wrote (a link, a FIFO, another account's file, a giant): it
    // names no rows of ours. Removed (never followed), so it holds nothing up.
    oskel::Log("error upload journal: " + read.message() + "; removed");
    oskel::Status gone = oskel::RemoveFile(options_.journal);
    if (!gone.ok()) oskel::Log("error upload journal: " + gone.message());
    return gone.ok();
  }
  const TListLog rows = JournalRows(text);
  if (!rows.empty() && !db_.ReleaseSent(rows)) {
    SetInFlight(rows);  // still stamped: kept from retention until they are handed back
    return false;       // the store logged why
  }
  SetInFlight({});
  if (!rows.empty()) {
    oskel::Log("offered again: " + std::to_string(rows.size()) +
               " events of a post that got no answer");
  }
  oskel::Status st = oskel::RemoveFile(options_.journal);
  if (!st.ok()) oskel::Log("error upload journal: " + st.message());
  return true;
}

TUploadResult TUploader::Run(const TComInfo& host, const std::string& url) {
  TUploadResult result;
  const oskel::SteadyPoint start = clock_.Monotonic();
  if (failures_ > 0 && start < retry_at_) {
    result.waiting = true;
    // Shown on the wall clock as it reads now.
    status_.last_result =
        "waiting until " +
        oskel::FormatTimestamp(
            clock_.Now() +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(retry_at_ - start));
    return result;
  }
  // Rows of a post whose hand-back failed are offered again before anything new is picked.
  if (!Recover()) {
    result.ok = false;
    result.error = "the rows of an unanswered post could not be handed back";
    Failed(result.error);
    return result;
  }
  status_.last_time = oskel::FormatTimestamp(clock_.Now());
  const int batches = std::max(1, options_.batches);
  auto budget_spent = [&] {
    return options_.budget.count() > 0 && clock_.Monotonic() - start >= options_.budget;
  };
  bool last_full = false;  // the last batch delivered was full: more may be waiting
  bool settled = true;     // every row stamped in this step was delivered or handed back
  bool journalled = false;  // this step wrote the journal
  TListLog unsettled;       // rows stamped and not yet answered: the post's, then the next pick's
  auto hand_back = [&](const TListLog& rows) {
    if (!db_.ReleaseSent(rows)) settled = false;  // the journal keeps them for the next step
  };
  RPick current = Pick(host, {}, &journalled);
  for (int i = 0;; ++i) {
    last_full = false;
    result.picked += static_cast<int>(current.logs.size());
    oskel::Log("parameter_event: ", current.body);
    if (current.logs.empty()) break;

    // While this batch is posted the next one is picked, stamped, journalled and built on
    // another thread, so the store's work and the collector's overlap; its log line waits until
    // its own post, and a post that fails hands it back unposted.
    const bool full = current.logs.size() >= kUploadBatchRows;
    const bool more = full && i + 1 < batches;
    std::future<RPick> next;
    if (more && !budget_spent()) {
      next = std::async(std::launch::async, [this, &host, &current, &journalled] {
        return Pick(host, current.logs, &journalled);
      });
    }
    result.posted = true;
    TListLog undelivered;
    bool delivered = false;
    try {
      delivered = Post(current.logs, current.body, host, url, &result, &undelivered);
    } catch (...) {
      if (next.valid()) hand_back(next.get().logs);  // joined before the stack unwinds
      throw;
    }
    RPick following;
    if (next.valid()) following = next.get();
    if (!delivered) {
      // At least once: the rows were stamped when they were picked; unstamped, the next step
      // offers them again. Should that fail, the journal keeps them for the next step.
      result.picked += static_cast<int>(following.logs.size());
      undelivered.insert(undelivered.end(), following.logs.begin(), following.logs.end());
      hand_back(undelivered);
      result.ok = false;
      Failed(result.error);
      break;
    }
    failures_ = 0;
    if (status_.credentials_refused != 0) {
      status_.credentials_refused = 0;
      status_.credentials_refusal.clear();
      oskel::Log("upload: the collector accepts the sensor's credentials again");
    }
    last_full = full;
    if (!more) break;
    if (budget_spent()) {
      oskel::Log("upload: its time budget is spent; the rest goes at the next upload");
      result.picked += static_cast<int>(following.logs.size());
      hand_back(following.logs);
      break;
    }
    current = std::move(following);
  }
  if (settled) {
    if (journalled) (void)oskel::RemoveFile(options_.journal);
    SetInFlight({});
  }
  result.behind = result.ok && last_full;
  // The connection serves the next tick only while the drain goes on; idle for a whole upload
  // interval it would only hold a worker of the collector (or of the proxy before it).
  if (!result.behind) rest_.CloseConnection();
  if (result.credentials_refused != 0 && status_.credentials_refused == 0) {
    oskel::Log("upload: the collector refuses the sensor's credentials (" +
               result.credentials_refusal +
               "); events are kept and offered again, nothing is set aside");
  }
  if (result.credentials_refused != 0) {
    status_.credentials_refused = result.credentials_refused;
    status_.credentials_refusal = result.credentials_refusal;
  }
  status_.last_sent = result.sent;
  status_.delivered += result.sent;
  status_.refused += result.refused;
  if (result.ok) status_.last_result = result.posted ? "ok" : "nothing to send";
  return result;
}

bool TUploader::Post(const TListLog& logs, const std::string& body, const TComInfo& host,
                     const std::string& url, TUploadResult* result, TListLog* undelivered) {
  const TRestResult reply = Call(rest_, url, body);
  if (reply.ok) {
    result->sent += static_cast<int>(logs.size());
    return true;
  }
  if (reply.status == 415 && rest_.Gzip()) {
    rest_.SetGzip(false);
    oskel::Log("upload: the collector does not take gzip bodies (HTTP 415); they go plain from "
               "now on");
    return Post(logs, body, host, url, result, undelivered);
  }
  if (CredentialsRefused(reply)) {
    result->credentials_refused = reply.status;
    result->credentials_refusal = CredentialsRefusal(reply);
    result->error =
        "the collector refuses the sensor's credentials (" + result->credentials_refusal + ")";
    undelivered->insert(undelivered->end(), logs.begin(), logs.end());
    return false;
  }
  if (RefusedForGood(reply)) {
    if (logs.size() == 1) {
      if (db_.SetAside(logs[0].rowid)) {
        ++result->refused;
        oskel::Log("event " + std::to_string(logs[0].rowid) + " set aside: the collector refused " +
                   "it on its own (HTTP " + std::to_string(reply.status) + ")");
        return true;
      }
      // Kept as it was: handed back, it comes again.
    } else {
      const size_t half = logs.size() / 2;
      const TListLog parts[2] = {TListLog(logs.begin(), logs.begin() + half),
                                 TListLog(logs.begin() + half, logs.end())};
      for (int p = 0; p < 2; ++p) {
        const std::string part_body =
            BuildBatchText(parts[p], host, clock_, false, options_.event_id);
        if (Post(parts[p], part_body, host, url, result, undelivered)) continue;
        if (p == 0) undelivered->insert(undelivered->end(), parts[1].begin(), parts[1].end());
        return false;
      }
      return true;
    }
  }
  result->error = reply.error;
  undelivered->insert(undelivered->end(), logs.begin(), logs.end());
  return false;
}

TUploader::RPick TUploader::Pick(const TComInfo& host, const TListLog& in_flight,
                                 bool* journalled) {
  // Journalled inside the pick, before its stamps are committed: a kill at any instant leaves no
  // stamped row that no journal names. A journal that cannot be written stamps nothing. Called
  // under the store's lock, so retention sees the rows in flight from their stamps on.
  const std::function<bool(const TListLog&)> journal = [&](const TListLog& rows) {
    TListLog named = in_flight;
    named.insert(named.end(), rows.begin(), rows.end());
    SetInFlight(named);
    if (options_.journal.empty()) return true;
    // Written aside and renamed: a journal that exists is whole, even after a kill or a power
    // cut in the middle of writing it. It names the batch in flight as well as this one.
    const oskel::Status st = oskel::ReplaceOwnFile(options_.journal, JournalText(named));
    if (!st.ok()) {
      oskel::Log("error upload journal: " + st.message());
      SetInFlight(in_flight);
      return false;
    }
    *journalled = true;
    return true;
  };
  RPick pick;
  pick.logs = db_.GetNewLogs(journal);
  pick.body = BuildBatchText(pick.logs, host, clock_, true, options_.event_id);
  return pick;
}

std::vector<int64_t> TUploader::InFlightRows() const {
  std::lock_guard<std::mutex> guard(in_flight_lock_);
  return in_flight_;
}

void TUploader::SetInFlight(const TListLog& rows) {
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const RLog& log : rows) ids.push_back(log.rowid);
  std::lock_guard<std::mutex> guard(in_flight_lock_);
  in_flight_ = std::move(ids);
}

void TUploader::Failed(const std::string& error) {
  ++failures_;
  status_.last_result = "failed: " + error;
  if (options_.retry_after.count() > 0) {
    const int doublings = std::min(failures_ - 1, 2);
    const std::chrono::milliseconds wait = options_.retry_after * (1 << doublings);
    // Up to half of the wait is cut at random: sensors that failed together spread out.
    const auto cut = std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(wait.count()) / 2 * clock_.RandomFraction()));
    retry_at_ = clock_.Monotonic() + wait - cut;
  }
}
