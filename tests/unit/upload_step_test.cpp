// The upload step against a real store and a scripted collector call: batches, the log line and
// the at-least-once hand-back of a failed post.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "service/upload.h"
#include "support/test_support.h"
#include "tools/localtime.h"
#include "tools/log.h"
#include "unit/upload_host.h"

namespace {

constexpr const char* kUrl = "http://collector.test:3000/api/events/add";

// One scripted answer of the collector call.
struct RReply {
  // A default RReply is a 200 success, and CallAPI also uses it once the script runs out; with
  // throws set, CallAPI raises std::runtime_error carrying error instead of returning.
  bool ok = true;
  long status = 200;
  std::string error;
  bool throws = false;
};

// Records every url and body in call order before answering, so a failed or throwing attempt still
// appears in bodies; the failure test relies on this when it expects three bodies from two failed
// steps and one good one.
class TScriptedRest : public TRestAPI {
 public:
  TRestResult CallAPI(const std::string& url, const std::string& parameter, TRestMethod) override {
    urls.push_back(url);
    bodies.push_back(parameter);
    RReply r;
    // With the queue empty the call succeeds, so a script lists only the leading answers:
    // {failure, failure} gives two failed posts, then 200s.
    if (!replies.empty()) {
      r = replies.front();
      replies.pop_front();
    }
    if (r.throws) throw std::runtime_error(r.error);
    return {r.ok, r.status, r.error, ""};
  }
  std::deque<RReply> replies;
  std::vector<std::string> urls, bodies;
};

TComInfo Host() { return oskel::test::TestHost(); }

class UploadStepTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // db_ is dropped before conn_ because it was built on *conn_; the log is reset last so a later
  // case opens its own file.
  void TearDown() override {
    db_.reset();
    conn_.reset();
    oskel::ConfigureLog({});
  }
  // A new empty store, log and collector script.
  void Fresh() {
    // Fresh runs TearDown first so a test can call it again mid-way to start each case on a new
    // store, log and script.
    TearDown();
    dir_ = std::make_unique<oskel::test::TempDir>();
    oskel::ConfigureLog({dir_->File("log.txt"), 0, 0});
    oskel::Status st;
    conn_ = TStoreConnection::Open(dir_->File("data.db"), TConfigDefaults::Linux, &st);
    ASSERT_TRUE(conn_) << st.message();
    // clock_ is not replaced here, so the manual clock keeps its time across cases within one
    // test.
    db_ = std::make_unique<TDatabase>(*conn_, clock_);
    rest_ = std::make_unique<TScriptedRest>();
    // Restarting saved_ makes the next SaveComplete number its rows from 0 again.
    saved_ = 0;
  }

  // Complete rows whose envelopes carry their number in fields.n.
  void SaveComplete(int count) {
    // saved_ carries over between calls, so two calls of 2 and 3 rows number them 0 to 4.
    for (int i = 0; i < count; ++i, ++saved_) {
      const std::string data =
          "{\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"Process\","
          "\"action\":\"Create\",\"fields\":{\"n\":\"" +
          std::to_string(saved_) + "\"}}";
      ASSERT_TRUE(
          db_->SaveLogs("Event", "Create Process", "2024-05-01 13:07:09", data, "", "yes", 1));
    }
  }
  TUploadResult Step(int batches = 1) {
    return RunUploadStep(*db_, host_, *rest_, kUrl, *clock_, batches);
  }
  // The event numbers in a posted body, counted into delivered_ when `accepted`.
  std::vector<int> Numbers(const std::string& body) {
    rapidjson::Document d;
    d.Parse(body.c_str());
    EXPECT_FALSE(d.HasParseError()) << body.substr(0, 200);
    std::vector<int> out;
    if (d.HasParseError() || !d.IsArray()) return out;
    for (const rapidjson::Value& e : d.GetArray()) {
      out.push_back(std::stoi(e["alert_info"]["fields"]["n"].GetString()));
    }
    return out;
  }
  TStoreCounts Counts() {
    TStoreCounts c;
    EXPECT_TRUE(db_->Counts(&c).ok());
    return c;
  }
  // The diagnostic log's lines, without their line breaks ("\r\n" on Windows).
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(oskel::test::ReadFile(dir_->File("log.txt")));
    for (std::string line; std::getline(in, line);) {
      // Dropping a trailing '\r' lets Logged compare whole lines the same way on every platform.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  bool Logged(const std::string& line) {
    std::vector<std::string> lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::unique_ptr<oskel::test::TempDir> dir_;
  std::shared_ptr<oskel::TManualClock> clock_ = std::make_shared<oskel::TManualClock>();
  std::unique_ptr<TStoreConnection> conn_;
  std::unique_ptr<TDatabase> db_;
  TComInfo host_ = Host();
  std::unique_ptr<TScriptedRest> rest_;
  int saved_ = 0;
};

TEST_F(UploadStepTest, NoEventsLogsTheClosingBracketAndPostsNothing) {
  // Three batches are allowed, yet the empty store ends the step after its first empty batch, so
  // the empty batch is logged once.
  TUploadResult r = Step(3);
  EXPECT_FALSE(r.posted);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.picked, 0);
  EXPECT_TRUE(rest_->bodies.empty());
  std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "parameter_event: ]"), 1)
      << "one empty batch is logged, and only one";
}

TEST_F(UploadStepTest, OneEventIsPostedAsAnArrayOfItsObject) {
  SaveComplete(1);
  // The manual clock does not move during Step, so the time_send the step writes equals this value
  // taken beforehand.
  const std::string now = oskel::FormatTimestamp(clock_->Now());
  TUploadResult r = Step();
  ASSERT_EQ(rest_->bodies.size(), 1u);
  const std::string expected =
      "[{\"mac\": \"00-1A-2B-3C-4D-5E\", \"ip\": \"192.0.2.20\", \"computer_name\": \"WS-01\", "
      "\"alert_info\": {\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"Process\","
      "\"action\":\"Create\",\"fields\":{\"n\":\"0\"}}, \"alert_type\": \"Create Process\", "
      "\"alert_source\": \"EDR\", \"alert_level_id\": 1, \"event_time\": \"2024-05-01 "
      "13:07:09\", \"time_send\": \"" +
      now + "\"}]";
  EXPECT_EQ(rest_->bodies[0], expected);
  EXPECT_EQ(rest_->urls[0], kUrl);
  EXPECT_TRUE(Logged("parameter_event: " + expected));
  EXPECT_TRUE(r.posted);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(Counts().sent, 1);
}

TEST_F(UploadStepTest, BatchesPerStep) {
  struct Case {
    int rows;
    int batches;
    std::vector<std::vector<size_t>> posts_per_step;  // the sizes each step posts
  } cases[] = {
      {500, 1, {{500}, {}}},       {501, 1, {{500}, {1}, {}}},       {501, 2, {{500, 1}, {}}},
      {1000, 2, {{500, 500}, {}}}, {1200, 5, {{500, 500, 200}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.batches) + " batches");
    Fresh();
    SaveComplete(c.rows);
    std::map<int, int> delivered;
    for (const std::vector<size_t>& want : c.posts_per_step) {
      // Only bodies posted by this step are counted, so each step's sizes can be compared on their
      // own.
      const size_t before = rest_->bodies.size();
      TUploadResult r = Step(c.batches);
      std::vector<size_t> sizes;
      for (size_t i = before; i < rest_->bodies.size(); ++i) {
        std::vector<int> numbers = Numbers(rest_->bodies[i]);
        sizes.push_back(numbers.size());
        for (int n : numbers) ++delivered[n];
      }
      EXPECT_EQ(sizes, want);
      EXPECT_TRUE(r.ok);
    }
    ASSERT_EQ(delivered.size(), static_cast<size_t>(c.rows));
    // Across all steps every saved row arrives exactly once, whatever the batch limits.
    for (const auto& [n, times] : delivered) EXPECT_EQ(times, 1) << "event " << n;
  }
}

TEST_F(UploadStepTest, AFailedPostHandsItsRowsBack) {
  struct Case {
    const char* what;
    RReply failure;
  } cases[] = {
      {"the collector answers 500", {false, 500, "the collector answered HTTP 500", false}},
      {"the collector answers 404", {false, 404, "the collector answered HTTP 404", false}},
      {"no connection", {false, 0, "Couldn't connect to server", false}},
      {"the transport throws", {false, 0, "transport exploded", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    SaveComplete(3);
    // Down for two steps, then back.
    rest_->replies = {c.failure, c.failure};
    for (int step = 0; step < 2; ++step) {
      TUploadResult r = Step();
      EXPECT_TRUE(r.posted);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.picked, 3);
      EXPECT_EQ(r.sent, 0);
      EXPECT_EQ(r.error, c.failure.error);
      EXPECT_EQ(Counts().sent, 0);
      EXPECT_EQ(Counts().complete, 3);
    }
    TUploadResult r = Step();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.sent, 3);
    ASSERT_EQ(rest_->bodies.size(), 3u);
    for (const std::string& body : rest_->bodies) {
      // Each offer carries the same three rows, so a failed post hands all of its rows back and
      // none is lost or split.
      EXPECT_EQ(Numbers(body), (std::vector<int>{0, 1, 2}));
    }
    EXPECT_EQ(Counts().sent, 3);
    // A fourth step finds nothing left, so no further body appears.
    Step();
    EXPECT_EQ(rest_->bodies.size(), 3u) << "nothing is offered twice once accepted";
    if (c.failure.throws) {
      EXPECT_TRUE(Logged("Call API err: transport exploded"));
    }
  }
}

TEST_F(UploadStepTest, AFailedLaterBatchKeepsTheEarlierOneSent) {
  SaveComplete(700);
  // The first 500-row batch is accepted and the second, holding the other 200 rows, gets a 503.
  rest_->replies = {RReply{}, RReply{false, 503, "the collector answered HTTP 503", false}};
  TUploadResult r = Step(2);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.picked, 700);
  EXPECT_EQ(r.sent, 500);
  EXPECT_EQ(Counts().sent, 500);
  Step(2);
  ASSERT_EQ(rest_->bodies.size(), 3u);
  std::map<int, int> delivered;
  // Bodies 0 and 2 are the accepted posts; body 1 is the refused one, which body 2 repeats.
  for (size_t i : {0u, 2u}) {
    for (int n : Numbers(rest_->bodies[i])) ++delivered[n];
  }
  EXPECT_EQ(Numbers(rest_->bodies[1]), Numbers(rest_->bodies[2])) << "the failed rows come again";
  ASSERT_EQ(delivered.size(), 700u);
  for (const auto& [n, times] : delivered) EXPECT_EQ(times, 1) << "event " << n;
}

}  // namespace
