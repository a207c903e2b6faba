// The upload end to end: the store, the libcurl transport and oskel-collector on 127.0.0.1.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>

#include "linux/upload_support.h"
#include "service/upload.h"
#include "support/test_support.h"
#include "tools/localtime.h"
#include "tools/log.h"

namespace {

using oskel::test::FreePort;
using oskel::test::kCollector;
using oskel::test::Lines;
using oskel::test::TCollectorProcess;

class UploadCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kCollector.c_str(), X_OK), 0) << kCollector << " is not built";
    oskel::ConfigureLog({dir_.File("log.txt"), 0, 0});
    oskel::Status st;
    conn_ = TStoreConnection::Open(dir_.File("data.db"), TConfigDefaults::Linux, &st);
    ASSERT_TRUE(conn_) << st.message();
    db_ = std::make_unique<TDatabase>(*conn_, clock_);
    host_.realMAC = "00-1A-2B-3C-4D-5E";
    host_.realIP = "127.0.0.1";
    host_.Computername = "PC-\xC3\x89T\xC3\x89";  // PC-ÉTÉ
  }
  void TearDown() override {
    db_.reset();
    conn_.reset();
    oskel::ConfigureLog({});
  }
  std::string Envelope(int n) {
    return "{\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"File\",\"action\":\"Write\","
           "\"fields\":{\"n\":\"" +
           std::to_string(n) + "\",\"path\":\"C:\\\\Users\\\\\xC3\xA9l\xC3\xA8ve\\\\a.txt\"}}";
  }
  void SaveComplete(int count) {
    for (int i = 0; i < count; ++i, ++saved_) {
      ASSERT_TRUE(db_->SaveLogs("Event", "Write File", "2024-05-01 13:07:09", Envelope(saved_), "",
                                "yes", 2));
    }
  }
  TUploadResult Step(const std::string& url, int batches = 1) {
    return RunUploadStep(*db_, host_, *rest_, url, *clock_, batches);
  }
  // How often each event number arrived.
  static std::map<int, int> Delivered(const std::vector<std::string>& lines) {
    std::map<int, int> seen;
    for (const std::string& line : lines) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (d.HasParseError() || !d.IsObject()) {
        ADD_FAILURE() << "not a JSON object: " << line;
        continue;
      }
      ++seen[std::stoi(d["alert_info"]["fields"]["n"].GetString())];
    }
    return seen;
  }
  TStoreCounts Counts() {
    TStoreCounts c;
    EXPECT_TRUE(db_->Counts(&c).ok());
    return c;
  }

  oskel::test::TempDir dir_;
  std::shared_ptr<oskel::TManualClock> clock_ = std::make_shared<oskel::TManualClock>();
  std::unique_ptr<TStoreConnection> conn_;
  std::unique_ptr<TDatabase> db_;
  std::unique_ptr<TRestAPI> rest_ = std::make_unique<TRestAPI>(TRestSettings{2000, 5000});
  TComInfo host_;
  int saved_ = 0;
};

TEST_F(UploadCollectorTest, EveryDeliveredLineIsTheEventObject) {
  TCollectorProcess collector(dir_.path(), 0);
  ASSERT_NE(collector.port(), 0);
  SaveComplete(3);
  TUploadResult r = Step(collector.url());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.sent, 3);

  // The body arrived byte for byte as logged.
  ASSERT_EQ(collector.bodies().size(), 1u);
  const std::string log = oskel::test::ReadFile(dir_.File("log.txt"));
  EXPECT_NE(log.find("parameter_event: " + collector.bodies()[0] + "\n"), std::string::npos);

  const std::vector<std::string> events = collector.events();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(events[i].c_str());
    ASSERT_FALSE(d.HasParseError()) << events[i];
    ASSERT_TRUE(d.IsObject());
    std::vector<std::string> members;
    for (const auto& m : d.GetObject()) members.push_back(m.name.GetString());
    EXPECT_EQ(members, (std::vector<std::string>{"mac", "ip", "computer_name", "alert_info",
                                                 "alert_type", "alert_source", "alert_level_id",
                                                 "event_time", "time_send"}));
    EXPECT_STREQ(d["mac"].GetString(), "00-1A-2B-3C-4D-5E");
    EXPECT_STREQ(d["ip"].GetString(), "127.0.0.1");
    EXPECT_STREQ(d["computer_name"].GetString(), "PC-\xC3\x89T\xC3\x89");
    EXPECT_TRUE(d["alert_info"].IsObject());
    EXPECT_NE(events[i].find("\"alert_info\": " + Envelope(static_cast<int>(i)) + ", "),
              std::string::npos)
        << "the stored envelope, unchanged";
    EXPECT_STREQ(d["alert_type"].GetString(), "Write File");
    EXPECT_STREQ(d["alert_source"].GetString(), "EDR");
    EXPECT_EQ(d["alert_level_id"].GetInt(), 2);
    EXPECT_STREQ(d["event_time"].GetString(), "2024-05-01 13:07:09");
    EXPECT_EQ(std::string(d["time_send"].GetString()), oskel::FormatTimestamp(clock_->Now()));
  }
}

TEST_F(UploadCollectorTest, FullAndOverfullBatches) {
  TCollectorProcess collector(dir_.path(), 0);
  ASSERT_NE(collector.port(), 0);
  SaveComplete(501);
  EXPECT_EQ(Step(collector.url()).sent, 500);
  EXPECT_EQ(collector.events().size(), 500u);
  EXPECT_EQ(Step(collector.url()).sent, 1);
  std::map<int, int> seen = Delivered(collector.events());
  ASSERT_EQ(seen.size(), 501u);
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "event " << n;
}

TEST_F(UploadCollectorTest, CollectorDownThenBackDeliversEveryEventOnce) {
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/events/add";
  SaveComplete(20);
  for (int step = 0; step < 2; ++step) {
    TUploadResult r = Step(url);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Counts().sent, 0);
  }
  EXPECT_NE(oskel::test::ReadFile(dir_.File("log.txt")).find("Call API err: "), std::string::npos);

  TCollectorProcess collector(dir_.path(), port);
  ASSERT_EQ(collector.port(), port);
  TUploadResult r = Step(url);
  ASSERT_TRUE(r.ok) << r.error;
  std::map<int, int> seen = Delivered(collector.events());
  ASSERT_EQ(seen.size(), 20u);
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "event " << n;
  EXPECT_EQ(Counts().sent, 20);
}

TEST_F(UploadCollectorTest, FailedExchangesOfferTheRowsAgain) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    TRestSettings timeouts;
    bool exactly_once;  // false where the collector kept a batch whose answer came too late
  } cases[] = {
      {"answers 500 twice", {"--fail-500", "2"}, {2000, 5000}, true},
      {"closes the connection twice", {"--drop", "2"}, {2000, 5000}, true},
      {"answers after the read time-out", {"--delay-ms", "1500"}, {500, 200}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    oskel::test::TempDir run;
    TCollectorProcess collector(run.path(), 0, c.flags);
    ASSERT_NE(collector.port(), 0);
    rest_ = std::make_unique<TRestAPI>(c.timeouts);
    const int first = saved_;
    SaveComplete(5);
    int failures = 0;
    for (int step = 0; step < 4 && Counts().complete > 0; ++step) {
      TUploadResult r = Step(collector.url());
      if (r.ok) break;
      ++failures;
      EXPECT_FALSE(r.error.empty());
      EXPECT_EQ(Counts().complete, 5) << "a failed post hands every row back";
      // A late collector has kept this batch: the next try answers in time.
      if (!c.exactly_once) rest_ = std::make_unique<TRestAPI>(TRestSettings{2000, 5000});
    }
    EXPECT_GE(failures, 1);
    EXPECT_EQ(Counts().complete, 0) << "delivered in the end";
    std::map<int, int> seen = Delivered(collector.events());
    for (int n = first; n < first + 5; ++n) {
      EXPECT_GE(seen[n], 1) << "event " << n;
      if (c.exactly_once) EXPECT_EQ(seen[n], 1) << "event " << n;
    }
  }
}

TEST_F(UploadCollectorTest, RefusedExchangesAreFailures) {
  TCollectorProcess collector(dir_.path(), 0);
  ASSERT_NE(collector.port(), 0);
  const std::string port = std::to_string(collector.port());
  struct Case {
    const char* what;
    std::string url;
    std::string body;
    long status;  // 0: no HTTP answer at all
  } cases[] = {
      {"a body that is not an array", collector.url(), "{\"a\":1}", 400},
      {"another path", "http://127.0.0.1:" + port + "/other", "[]", 400},
      {"https to a plain HTTP server never falls back",
       "https://127.0.0.1:" + port + "/api/events/add", "[]", 0},
      {"a scheme other than http and https", "file:///etc/hostname", "[]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRestResult r = rest_->CallAPI(c.url, c.body, TRestMethod::Post);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_TRUE(collector.events().empty());
  TRestResult ok = rest_->CallAPI(collector.url(), "[]", TRestMethod::Post);
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.status, 200);
}

}  // namespace

namespace {

// A stop aborts the collector call in progress at once, whether it waits for an answer or for the
// connection itself, and every call after it fails without touching the network.
TEST_F(UploadCollectorTest, AnAbortEndsTheCallInProgressAtOnce) {
  struct Case {
    const char* name;
    bool backlog_full;
  } cases[] = {{"a collector that accepts and never answers", false},
               {"an address whose connect is never answered", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oskel::test::THangingCollector hanging(c.backlog_full);
    ASSERT_NE(hanging.port(), 0);
    TRestAPI rest(TRestSettings{60000, 60000});
    auto call = std::async(std::launch::async,
                           [&] { return rest.CallAPI(hanging.url(), "[]", TRestMethod::Post); });
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the call did not wait for the listener";
    rest.Abort();
    // Generous: the call looks at the abort every 50 ms; its time-outs are a minute.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    const TRestResult cut = call.get();
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.error, "the sensor is stopping");
    EXPECT_EQ(rest.CallAPI(hanging.url(), "[]", TRestMethod::Post).error, "the sensor is stopping");
  }
  EXPECT_NE(
      oskel::test::ReadFile(dir_.File("log.txt")).find("Call API err: the sensor is stopping"),
      std::string::npos);
}

}  // namespace

namespace {

// The collector's summary line, once it has stopped.
std::string Summary(TCollectorProcess& collector) {
  EXPECT_EQ(collector.Stop(), 0);
  for (const std::string& line : Lines(collector.said())) {
    if (line.rfind("oskel-collector: stopped after ", 0) == 0) return line;
  }
  return "<no summary line in: " + collector.said() + ">";
}

std::string Event(const std::string& n, const std::string& id_member) {
  return "{\"alert_info\": {\"n\": \"" + n + "\"}" + id_member + "}";
}

// --drop-duplicates keeps the first event of each event_id and counts the rest, in one body and
// across bodies; an event without an id (or with an empty one) is always kept; without the flag
// every event is kept, as before.
TEST_F(UploadCollectorTest, TheCollectorDropsEventsWhoseIdItKeptBefore) {
  const std::string a = ", \"event_id\": \"s1-1\"", b = ", \"event_id\": \"s1-2\"";
  struct Case {
    const char* what;
    bool drop;
    std::vector<std::string> bodies;
    std::vector<std::string> kept;  // the n of each line written, in order
    std::vector<std::string> answers;
    long duplicates;
  } cases[] = {
      {"twice in one body",
       true,
       {"[" + Event("0", a) + "," + Event("1", a) + "," + Event("2", b) + "]"},
       {"0", "2"},
       {"{\"accepted\":3,\"duplicates\":1}"},
       1},
      {"resent in a later body",
       true,
       {"[" + Event("0", a) + "," + Event("1", b) + "]", "[" + Event("2", b) + "]",
        "[" + Event("3", a) + "," + Event("4", b) + "]"},
       {"0", "1"},
       {"{\"accepted\":2,\"duplicates\":0}", "{\"accepted\":1,\"duplicates\":1}",
        "{\"accepted\":2,\"duplicates\":2}"},
       3},
      {"no id, or an empty one, is never a duplicate",
       true,
       {"[" + Event("0", "") + "," + Event("1", "") + "]",
        "[" + Event("2", ", \"event_id\": \"\"") + "," + Event("3", ", \"event_id\": \"\"") + "," +
            Event("4", ", \"event_id\": 5") + "," + Event("5", ", \"event_id\": 5") + "]"},
       {"0", "1", "2", "3", "4", "5"},
       {"{\"accepted\":2,\"duplicates\":0}", "{\"accepted\":4,\"duplicates\":0}"},
       0},
      {"without the flag every copy is kept",
       false,
       {"[" + Event("0", a) + "," + Event("1", a) + "]", "[" + Event("2", a) + "]"},
       {"0", "1", "2"},
       {"{\"accepted\":2}", "{\"accepted\":1}"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    oskel::test::TempDir run;
    std::vector<std::string> flags;
    if (c.drop) flags.push_back("--drop-duplicates");
    TCollectorProcess collector(run.path(), 0, flags);
    ASSERT_NE(collector.port(), 0);
    std::vector<std::string> answers;
    for (const std::string& body : c.bodies) {
      const TRestResult r = rest_->CallAPI(collector.url(), body, TRestMethod::Post);
      EXPECT_TRUE(r.ok) << r.error;
      answers.push_back(r.body);
    }
    rest_->CloseConnection();  // the collector's stop need not wait for it
    EXPECT_EQ(answers, c.answers);
    std::vector<std::string> kept;
    for (const std::string& line : collector.events()) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      ASSERT_FALSE(d.HasParseError()) << line;
      kept.push_back(d["alert_info"]["n"].GetString());
    }
    EXPECT_EQ(kept, c.kept);
    const std::string summary = Summary(collector);
    EXPECT_NE(summary.find(", " + std::to_string(c.kept.size()) + " events"), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("duplicates dropped") != std::string::npos, c.drop) << summary;
    if (c.drop) {
      EXPECT_NE(summary.find(", " + std::to_string(c.duplicates) + " duplicates dropped"),
                std::string::npos)
          << summary;
    }
  }
}

// A lost answer (--lose-answer-every): the events are kept, the client gets no answer. The copies
// the client then sends are dropped also by a collector started again on the same output file.
TEST_F(UploadCollectorTest, ALostAnswerKeepsItsEventsAndARestartDoesNotForgetTheirIds) {
  oskel::test::TempDir run;
  const std::string a = Event("0", ", \"event_id\": \"s1-1\""),
                    b = Event("1", ", \"event_id\": \"s1-2\"");
  {
    TCollectorProcess collector(run.path(), 0, {"--drop-duplicates", "--lose-answer-every", "2"});
    ASSERT_NE(collector.port(), 0);
    EXPECT_TRUE(rest_->CallAPI(collector.url(), "[" + a + "]", TRestMethod::Post).ok);
    // On a new connection: libcurl sends a request again by itself when a connection it reused
    // closes without an answer (which makes a copy of its own).
    rest_->CloseConnection();
    const TRestResult lost = rest_->CallAPI(collector.url(), "[" + b + "]", TRestMethod::Post);
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.status, 0) << "an answer came: " << lost.body;
    rest_->CloseConnection();
    EXPECT_EQ(collector.events().size(), 2u) << "the events of the lost answer are kept";
    const std::string summary = Summary(collector);
    EXPECT_NE(summary.find(", 0 duplicates dropped, 1 answers lost"), std::string::npos)
        << summary;
  }
  TCollectorProcess again(run.path(), 0, {"--drop-duplicates"});
  ASSERT_NE(again.port(), 0);
  const TRestResult r = rest_->CallAPI(again.url(), "[" + a + "," + b + "]", TRestMethod::Post);
  rest_->CloseConnection();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "{\"accepted\":2,\"duplicates\":2}");
  EXPECT_EQ(again.events().size(), 2u);
}

// End to end: the collector keeps a batch whose answer came after the sensor's read time-out, so
// the sensor offers it again. With event ids on and --drop-duplicates the collector keeps each
// event once and counts the second copies; with ids off it has no way to, and keeps both.
TEST_F(UploadCollectorTest, AResentBatchIsKeptOnceWhenItsEventsCarryIds) {
  for (const bool ids : {true, false}) {
    SCOPED_TRACE(ids ? "event ids on" : "event ids off");
    oskel::test::TempDir run;
    TCollectorProcess collector(run.path(), 0, {"--delay-ms", "1000", "--drop-duplicates"});
    ASSERT_NE(collector.port(), 0);
    const int first = saved_;
    SaveComplete(5);
    TUploadOptions options;
    options.event_id = ids;
    TRestAPI impatient(TRestSettings{500, 200});
    TUploadResult r = TUploader(*db_, impatient, *clock_, options).Run(host_, collector.url());
    EXPECT_FALSE(r.ok) << "the answer comes after the read time-out";
    ASSERT_TRUE(oskel::test::WaitFor([&] { return collector.events().size() >= 5; },
                                     std::chrono::seconds(5)))
        << "the late collector kept the batch";
    r = TUploader(*db_, *rest_, *clock_, options).Run(host_, collector.url());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sent, 5);
    std::map<int, int> seen = Delivered(collector.events());
    for (int n = first; n < first + 5; ++n) EXPECT_EQ(seen[n], ids ? 1 : 2) << "event " << n;
    EXPECT_NE(Summary(collector).find(ids ? ", 5 duplicates dropped" : ", 0 duplicates dropped"),
              std::string::npos);
  }
}

// Keep-alive: the batches of a drain go on one connection, and so do the steps of a drain that
// goes on over several ticks (a step that ends behind); a step that catches up closes it, so an
// idle sensor holds no connection of the collector. A kept connection the collector closed in the
// meantime (a restart) is replaced, and nothing is lost.
TEST_F(UploadCollectorTest, TheBatchesOfADrainShareOneConnection) {
  auto collector = std::make_unique<TCollectorProcess>(dir_.path(), 0);
  ASSERT_NE(collector->port(), 0);
  const int port = collector->port();
  SaveComplete(1200);
  TUploadResult r = Step(collector->url(), 2);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.behind);
  r = Step(collector->url(), 10);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.behind);
  EXPECT_EQ(r.sent, 200);
  SaveComplete(10);
  ASSERT_TRUE(Step(collector->url()).ok);
  EXPECT_NE(Summary(*collector).find("stopped after 4 requests, 1210 events, 2 connections"),
            std::string::npos)
      << collector->said();

  // A drain left behind keeps its connection for the next tick; the collector restarts between.
  oskel::test::TempDir again;
  collector.reset();  // stopped already: the port is free
  collector = std::make_unique<TCollectorProcess>(again.path(), port);
  ASSERT_EQ(collector->port(), port);
  SaveComplete(510);
  r = Step(collector->url(), 1);
  ASSERT_TRUE(r.ok && r.behind) << r.error;
  collector.reset();
  oskel::test::TempDir third;
  collector = std::make_unique<TCollectorProcess>(third.path(), port);
  ASSERT_EQ(collector->port(), port);
  r = Step(collector->url(), 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.sent, 10);
  EXPECT_EQ(collector->events().size(), 10u);
  EXPECT_EQ(Counts().complete, 0);
}

}  // namespace
