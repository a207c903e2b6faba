// The upload as the sensor runs it (TUploader) against a real store, a manual clock and a scripted
// collector: a backlog drains in one step, a slow or failing collector is met with a budget and a
// back-off, refusals are split down to the one event refused, and rows a post left without an
// answer are offered again.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "service/uploader.h"
#include "tools/fs.h"
#include "unit/store_fixture.h"
#include "unit/upload_host.h"

namespace {

using namespace std::chrono_literals;
using oskel::test::StoreTest;

constexpr const char* kUrl = "http://collector.test:3000/api/events/add";

// A collector whose answer `decide` picks from the body; it remembers which events it took.
class TFakeCollector : public TRestAPI {
 public:
  std::function<TRestResult(const std::string& body)> decide = [](const std::string&) {
    return TRestResult{true, 200, "", ""};
  };
  std::function<void()> during;  // runs inside each call
  TRestResult CallAPI(const std::string&, const std::string& body, TRestMethod) override {
    ++calls;
    if (during) during();
    TRestResult r = decide(body);
    if (r.ok) {
      rapidjson::Document d;
      d.Parse(body.c_str());
      EXPECT_TRUE(d.IsArray()) << body.substr(0, 200);
      if (d.IsArray()) {
        for (const rapidjson::Value& e : d.GetArray()) {
          ++accepted[e["alert_info"]["fields"]["n"].GetString()];
        }
      }
    }
    return r;
  }
  int calls = 0;
  std::map<std::string, int> accepted;  // event number -> times accepted
};

TComInfo Host() { return oskel::test::TestHost(); }

class UploadDrainTest : public StoreTest {
 protected:
  void SaveComplete(int count, const std::string& tag = "") {
    for (int i = 0; i < count; ++i, ++saved_) {
      Save("Create Process",
           "{\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"Process\",\"action\":\"Create\","
           "\"fields\":{\"n\":\"" +
               std::to_string(saved_) + tag + "\"}}",
           "yes");
    }
  }
  TUploader Uploader(TUploadOptions options = {}) {
    return TUploader(*store_, collector_, *clock_, options);
  }
  long long Unsent() { return raw_->Int("SELECT count(*) FROM Logs WHERE time_sent=''"); }
  // The collector answers 503 until `up_` is set.
  void DownUntilUp() {
    up_ = false;
    collector_.decide = [this](const std::string&) {
      return up_ ? TRestResult{true, 200, "", ""}
                 : TRestResult{false, 503, "the collector answered HTTP 503", ""};
    };
  }

  bool up_ = false;

  TFakeCollector collector_;
  TComInfo host_ = Host();
  int saved_ = 0;
};

TEST_F(UploadDrainTest, ABacklogOfAHundredThousandEventsDrainsInOneStep) {
  SaveComplete(100000);
  TUploader uploader = Uploader();  // the defaults: 400 batches, no budget here
  TUploadResult r = uploader.Run(host_, kUrl);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sent, 100000);
  EXPECT_EQ(collector_.calls, 200);
  EXPECT_EQ(collector_.accepted.size(), 100000u);
  EXPECT_EQ(Unsent(), 0);
  EXPECT_EQ(uploader.Status().last_result, "ok");
}

TEST_F(UploadDrainTest, ASlowCollectorEndsTheDrainAtTheBudget) {
  SaveComplete(2000);
  collector_.during = [&] { clock_->Advance(2s); };
  TUploadOptions options;
  options.budget = 5s;
  TUploader uploader = Uploader(options);
  TUploadResult r = uploader.Run(host_, kUrl);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(collector_.calls, 3) << "posts at 0 s, 2 s and 4 s; none begins at 6 s";
  EXPECT_EQ(r.sent, 1500);
  EXPECT_EQ(Unsent(), 500);
  EXPECT_EQ(CountLines("upload: its time budget is spent; the rest goes at the next upload"), 1);
  EXPECT_TRUE(r.behind) << "the tick after goes on draining";
  EXPECT_FALSE(uploader.Run(host_, kUrl).behind);
  EXPECT_EQ(Unsent(), 0);
}

// The next batch is picked (stamped, journalled) while a post is under way. A post that fails
// hands back its own rows and those picked meanwhile, and only batches that were posted are
// logged: the log's batches are exactly the bodies the collector got.
TEST_F(UploadDrainTest, AFailedPostHandsBackTheBatchPickedDuringIt) {
  SaveComplete(1500);
  std::vector<std::string> bodies;
  collector_.decide = [&bodies](const std::string& body) {
    bodies.push_back(body);
    return bodies.size() < 2 ? TRestResult{true, 200, "", ""}
                             : TRestResult{false, 503, "the collector answered HTTP 503", ""};
  };
  TUploadOptions options;
  options.journal = dir_.File("data.db-posting");
  TUploader uploader = Uploader(options);
  const TUploadResult r = uploader.Run(host_, kUrl);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.sent, 500);
  EXPECT_EQ(collector_.calls, 2);
  EXPECT_EQ(Unsent(), 1000) << "the failed batch and the one picked during its post";
  EXPECT_TRUE(uploader.InFlightRows().empty());
  EXPECT_FALSE(oskel::FileExists(options.journal));
  std::vector<std::string> logged;
  for (const std::string& line : LogLines()) {
    if (line.rfind("parameter_event: ", 0) == 0) logged.push_back(line.substr(17));
  }
  EXPECT_EQ(logged, bodies);
}

// Each wait after a failure is cut by a random part of up to half, drawn through the clock.
TEST_F(UploadDrainTest, ARetryWaitsARandomPartOfItsInterval) {
  SaveComplete(10);
  DownUntilUp();
  const struct {
    double fraction;
    std::chrono::milliseconds first, second;  // after the first and the second failure
  } cases[] = {{0.0, 4000ms, 8000ms}, {0.5, 3000ms, 6000ms}, {0.99, 2020ms, 4040ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    clock_->SetRandomFraction(c.fraction);
    TUploadOptions options;
    options.retry_after = 4s;
    TUploader uploader = Uploader(options);
    for (std::chrono::milliseconds wait : {c.first, c.second}) {
      const int calls = collector_.calls;
      EXPECT_FALSE(uploader.Run(host_, kUrl).ok);
      EXPECT_FALSE(uploader.RetryDue());
      clock_->Advance(wait - 1ms);
      EXPECT_FALSE(uploader.RetryDue());
      EXPECT_TRUE(uploader.Run(host_, kUrl).waiting);
      clock_->Advance(1ms);
      EXPECT_TRUE(uploader.RetryDue());
      EXPECT_EQ(collector_.calls, calls + 1);
    }
  }
  EXPECT_EQ(Unsent(), 10);
}

// nginx's answer to a client that sent no certificate, or one it does not trust, where
// `ssl_verify_client on` asks for one: the handshake completes and the request gets a 400.
std::string NginxPage(const std::string& title) {
  return "<html>\r\n<head><title>400 " + title +
         "</title></head>\r\n<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n<center>" +
         title + "</center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
}

// A collector that refuses the sensor's credentials gets nothing set aside: the batch goes back,
// the sensor backs off, and the log says so, and why, once when it starts and once when it ends.
// A TLS front's 400 for a client certificate is such a refusal, not a refusal of the events
// (split down to single events, every one would be set aside).
TEST_F(UploadDrainTest, RefusedCredentialsKeepTheBatchAndAreSaidOncePerChange) {
  const struct {
    long status;
    std::string body;
    std::string why;
  } cases[] = {
      {401, "", "HTTP 401"},
      {403, "", "HTTP 403"},
      {400, NginxPage("No required SSL certificate was sent"),
       "HTTP 400: No required SSL certificate was sent"},
      {400, NginxPage("The SSL certificate error"), "HTTP 400: The SSL certificate error"},
  };
  for (const auto& c : cases) {
    const long status = c.status;
    SCOPED_TRACE(c.why);
    SaveComplete(600);
    bool accepted = false;
    collector_.decide = [&](const std::string&) {
      return accepted ? TRestResult{true, 200, "", ""}
                      : TRestResult{false, status,
                                    "the collector answered HTTP " + std::to_string(status),
                                    c.body};
    };
    TUploadOptions options;
    options.retry_after = 4s;
    TUploader uploader = Uploader(options);
    const std::string refused = "upload: the collector refuses the sensor's credentials (" + c.why +
                                "); events are kept and offered again, nothing is set aside";
    const int lines_before = CountLines(refused);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const TUploadResult r = uploader.Run(host_, kUrl);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.credentials_refused, status);
      EXPECT_EQ(r.refused, 0);
      EXPECT_EQ(uploader.Status().credentials_refused, status);
      EXPECT_EQ(uploader.Status().credentials_refusal, c.why);
      EXPECT_EQ(Unsent(), 600) << "the batch is handed back whole";
      EXPECT_TRUE(uploader.Run(host_, kUrl).waiting) << "the sensor backs off";
      clock_->Advance(16s);
    }
    EXPECT_EQ(uploader.Status().last_result.rfind("waiting until ", 0), 0u)
        << uploader.Status().last_result;
    EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE full_data='refused'"), 0);
    EXPECT_EQ(CountLines(refused), lines_before + 1);

    accepted = true;
    const TUploadResult r = uploader.Run(host_, kUrl);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.sent, 600);
    EXPECT_EQ(uploader.Status().credentials_refused, 0);
    EXPECT_EQ(Unsent(), 0);
    EXPECT_EQ(CountLines("upload: the collector accepts the sensor's credentials again"),
              &c - cases + 1);
  }
}

// 415 to a gzip body: gzip goes off for good with one line and the same batch goes again plain,
// in the same step; nothing is set aside.
TEST_F(UploadDrainTest, A415TurnsGzipOffAndTheBatchGoesAgainPlain) {
  SaveComplete(700);
  collector_.SetGzip(true);
  collector_.decide = [&](const std::string&) {
    return collector_.Gzip() ? TRestResult{false, 415, "the collector answered HTTP 415", ""}
                             : TRestResult{true, 200, "", ""};
  };
  TUploader uploader = Uploader();
  const TUploadResult r = uploader.Run(host_, kUrl);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sent, 700);
  EXPECT_EQ(r.refused, 0);
  EXPECT_EQ(collector_.calls, 3) << "the first batch twice, then the rest plain";
  EXPECT_FALSE(collector_.Gzip());
  EXPECT_EQ(collector_.accepted.size(), 700u);
  EXPECT_EQ(CountLines("upload: the collector does not take gzip bodies (HTTP 415); they go "
                       "plain from now on"),
            1);
  // Without gzip a 415 is a failure like any other status.
  SaveComplete(1);
  collector_.decide = [](const std::string&) {
    return TRestResult{false, 415, "the collector answered HTTP 415", ""};
  };
  EXPECT_FALSE(uploader.Run(host_, kUrl).ok);
  EXPECT_EQ(Unsent(), 1);
}

TEST_F(UploadDrainTest, AFailingCollectorGetsTheBatchBackAndIsLeftAloneForAWhile) {
  SaveComplete(1200);
  DownUntilUp();
  TUploadOptions options;
  options.retry_after = 4s;
  TUploader uploader = Uploader(options);
  // Waits of 4, 8, 16 and 16 s after each failure in a row.
  for (std::chrono::seconds wait : {4s, 8s, 16s, 16s}) {
    const int calls = collector_.calls;
    TUploadResult r = uploader.Run(host_, kUrl);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(collector_.calls, calls + 1) << "a failed post ends the drain";
    EXPECT_EQ(Unsent(), 1200) << "the batch is handed back";
    clock_->Advance(wait - 1s);
    EXPECT_TRUE(uploader.Run(host_, kUrl).waiting);
    EXPECT_EQ(collector_.calls, calls + 1);
    clock_->Advance(1s);
  }
  up_ = true;
  TUploadResult r = uploader.Run(host_, kUrl);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sent, 1200);
  EXPECT_EQ(collector_.accepted.size(), 1200u);
}

// The back-off runs on the monotonic clock: a step of the wall clock by three days either way
// (an NTP step, a VM resumed) during the wait neither holds delivery for days nor cuts the wait
// short. Before, a step back scheduled the next post three days later.
TEST_F(UploadDrainTest, AWallClockStepDuringTheBackOffNeitherStallsNorRushesDelivery) {
  for (std::chrono::hours step : {-72h, 72h}) {
    SCOPED_TRACE(step.count());
    SaveComplete(700);
    DownUntilUp();
    TUploadOptions options;
    options.retry_after = 4s;
    TUploader uploader = Uploader(options);
    EXPECT_FALSE(uploader.Run(host_, kUrl).ok);
    up_ = true;
    clock_->StepWall(step);
    clock_->Advance(3s);
    EXPECT_TRUE(uploader.Run(host_, kUrl).waiting) << "the wait was cut short";
    clock_->Advance(1s);
    const TUploadResult r = uploader.Run(host_, kUrl);
    EXPECT_FALSE(r.waiting) << "delivery waits on the wall clock";
    EXPECT_EQ(r.sent, 700);
    EXPECT_EQ(Unsent(), 0);
  }
}

// A collector that takes bodies up to a size (413 above it) and refuses one event whatever the
// batch (400): every other event arrives once, the refused one is set aside and not offered again.
TEST_F(UploadDrainTest, RefusedBatchesAreSplitAndAnEventRefusedAloneIsSetAside) {
  SaveComplete(777);
  SaveComplete(1, "-poison");
  SaveComplete(422);
  const std::string poison = "777-poison";
  collector_.decide = [&](const std::string& body) {
    if (body.size() > 40000) return TRestResult{false, 413, "HTTP 413", ""};
    if (body.find(poison) != std::string::npos) return TRestResult{false, 400, "HTTP 400", ""};
    return TRestResult{true, 200, "", ""};
  };
  TUploader uploader = Uploader();
  TUploadResult r = uploader.Run(host_, kUrl);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sent, 1199);
  EXPECT_EQ(r.refused, 1);
  EXPECT_EQ(collector_.accepted.size(), 1199u);
  for (const auto& [n, times] : collector_.accepted) EXPECT_EQ(times, 1) << n;
  EXPECT_EQ(collector_.accepted.count(poison), 0u);
  const long long poison_row = raw_->Int("SELECT rowid FROM Logs WHERE data LIKE '%poison%'");
  // Set aside: neither sent (no time in time_sent) nor complete nor pending to any reader.
  EXPECT_EQ(raw_->Text("SELECT time_sent || '|' || full_data FROM Logs WHERE rowid=" +
                       std::to_string(poison_row)),
            "|refused");
  EXPECT_EQ(CountLines("event " + std::to_string(poison_row) +
                       " set aside: the collector refused it on its own (HTTP 400)"),
            1);
  const int calls = collector_.calls;
  uploader.Run(host_, kUrl);
  EXPECT_EQ(collector_.calls, calls) << "nothing is left to offer";
  TBacklog backlog;
  ASSERT_TRUE(store_->Backlog(&backlog).ok());
  EXPECT_EQ(backlog.unsent, 0);
  EXPECT_EQ(backlog.refused, 1);
  TStoreCounts counts;
  ASSERT_TRUE(store_->Counts(&counts).ok());
  EXPECT_EQ(counts.sent, 1199);
  EXPECT_EQ(counts.set_aside, 1);
}

// Retention that runs while a post waits for its answer (on the pass's thread) leaves the rows of
// that post alone, even under a cap no row fits: the failed post hands every one back and the next
// delivers them. Once delivered they are no longer in flight, and go like other sent rows.
TEST_F(UploadDrainTest, RetentionDuringAPostKeepsItsRows) {
  SaveComplete(50);
  raw_->Exec("UPDATE Logs SET time_sent='2024-03-05 11:00:00'");  // sent before
  SaveComplete(300);
  TUploadOptions options;
  options.journal = dir_.File("data.db-posting");
  TUploader uploader = Uploader(options);
  store_->SetInFlightRows([&uploader] { return uploader.InFlightRows(); });
  store_->SetRetention({std::chrono::hours(24 * 7), 1});  // a cap of one byte
  TRetentionReport during;
  collector_.during = [&] { during = store_->Retain(); };
  DownUntilUp();
  EXPECT_FALSE(uploader.Run(host_, kUrl).ok);
  EXPECT_EQ(during.capped_sent, 50) << "the rows sent before go";
  EXPECT_EQ(during.capped_unsent, 0);
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs"), 300);
  EXPECT_EQ(Unsent(), 300) << "the failed post handed its rows back";
  EXPECT_TRUE(uploader.InFlightRows().empty());

  up_ = true;
  collector_.during = nullptr;
  clock_->Advance(std::chrono::hours(1));  // past the back-off
  const TUploadResult r = uploader.Run(host_, kUrl);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sent, 300);
  EXPECT_EQ(collector_.accepted.size(), 300u);
  // Once answered they may go, all but the newest row, which retention keeps so that no later
  // event takes its rowid (and event id).
  EXPECT_EQ(store_->Retain().capped_sent, 299);
}

// The journal names the rows of the post under way. A hand-back that fails (here the table is
// away) leaves it, and the next step offers its rows again before anything else.
TEST_F(UploadDrainTest, RowsOfAPostWithoutAnAnswerAreOfferedAgain) {
  SaveComplete(300);
  TUploadOptions options;
  options.journal = dir_.File("data.db-posting");
  TUploader uploader = Uploader(options);
  collector_.during = [&] {
    EXPECT_TRUE(oskel::FileExists(options.journal)) << "journal written before the post";
    raw_->Exec("ALTER TABLE Logs RENAME TO Logs_away");
  };
  collector_.decide = [](const std::string&) {
    return TRestResult{false, 0, "Couldn't connect to server", ""};
  };
  EXPECT_FALSE(uploader.Run(host_, kUrl).ok);
  EXPECT_TRUE(oskel::FileExists(options.journal)) << "kept: its rows are still stamped";
  raw_->Exec("ALTER TABLE Logs_away RENAME TO Logs");
  EXPECT_EQ(Unsent(), 0);

  collector_.during = nullptr;
  collector_.decide = [](const std::string&) { return TRestResult{true, 200, "", ""}; };
  // A sensor that starts on this database (its start recovers the same way).
  TUploader restarted = Uploader(options);
  TUploadResult r = restarted.Run(host_, kUrl);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sent, 300);
  EXPECT_FALSE(oskel::FileExists(options.journal));
  EXPECT_EQ(CountLines("offered again: 300 events of a post that got no answer"), 1);
}

// At the instant a pick's stamps are committed its journal already names every row of it, so a
// kill at any instant leaves no stamped row without a journal. The commit hook is that instant.
// Before, the journal was written after the commit.
TEST_F(UploadDrainTest, ThePostsJournalExistsBeforeItsStampsAreCommitted) {
  SaveComplete(1200);
  store_->Flush();
  TUploadOptions options;
  options.journal = dir_.File("data.db-posting");
  struct RCommits {
    std::string journal;
    std::vector<size_t> rows;  // lines of the journal at each commit; 0 when there was none
  } commits{options.journal, {}};
  sqlite3_commit_hook(
      conn_->handle(),
      [](void* arg) {
        auto* c = static_cast<RCommits*>(arg);
        const std::string text = oskel::FileExists(c->journal) ? oskel::test::ReadFile(c->journal) : "";
        c->rows.push_back(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
        return 0;
      },
      &commits);
  TUploader uploader = Uploader(options);
  const TUploadResult r = uploader.Run(host_, kUrl);
  sqlite3_commit_hook(conn_->handle(), nullptr, nullptr);
  EXPECT_EQ(r.sent, 1200);
  // The second and third are picked while the batch before is posted: the journal names both.
  EXPECT_EQ(commits.rows, (std::vector<size_t>{500, 1000, 700}))
      << "one commit per batch, each with the batch and the one still in flight journalled";
  EXPECT_FALSE(oskel::FileExists(options.journal));
}

}  // namespace
