// The event id on the wire: absent unless asked for (a collector that does not know it receives
// what it always did), the last member when asked for, and the same in every offer of an event:
// a resend after a failure, and the halves of a batch the collector refused.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/upload.h"
#include "service/uploader.h"
#include "support/test_support.h"
#include "tools/log.h"
#include "unit/upload_host.h"

namespace {

constexpr const char* kUrl = "http://collector.test:3000/api/events/add";

RLog Row(std::string event_id) {
  RLog r;
  r.type_log = "Event";
  r.name = "Create Process";
  r.log_time = "2024-05-01 13:07:09";
  r.data = "{\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"Process\"}";
  r.level = 1;
  r.rowid = 7;
  r.event_id = std::move(event_id);
  return r;
}

TEST(UploadEventId, TheEventObjectWithAndWithoutIt) {
  const std::string head =
      "{\"mac\": \"00-1A-2B-3C-4D-5E\", \"ip\": \"192.0.2.20\", \"computer_name\": \"WS-01\", "
      "\"alert_info\": {\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"Process\"}, "
      "\"alert_type\": \"Create Process\", \"alert_source\": \"EDR\", \"alert_level_id\": 1, "
      "\"event_time\": \"2024-05-01 13:07:09\", \"time_send\": \"2024-05-01 13:10:00\"";
  const std::string id = "0123456789abcdef0123456789abcdef-7";
  const struct {
    bool on;
    std::string want;
  } cases[] = {
      {false, head + "},"},
      {true, head + ", \"event_id\": \"" + id + "\"},"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on ? "on" : "off");
    EXPECT_EQ(BuildEventObject(Row(id), oskel::test::TestHost(), "2024-05-01 13:10:00", c.on),
              c.want);
  }
  // The batch joins the same objects.
  oskel::TManualClock clock;
  const std::string batch =
      BuildBatchText({Row(id), Row(id)}, oskel::test::TestHost(), clock, false, true);
  rapidjson::Document d;
  d.Parse(batch.c_str());
  ASSERT_FALSE(d.HasParseError()) << batch;
  for (const rapidjson::Value& e : d.GetArray()) EXPECT_EQ(e["event_id"].GetString(), id);
}

// Answers 400 to any body of more than one event (so a batch is split down to single events),
// 503 once to the first single event, and 200 to the rest.
class TSplittingRest : public TRestAPI {
 public:
  TRestResult CallAPI(const std::string&, const std::string& body, TRestMethod) override {
    bodies.push_back(body);
    rapidjson::Document d;
    d.Parse(body.c_str());
    if (d.GetArray().Size() > 1) return {false, 400, "the collector answered HTTP 400", ""};
    if (!failed_once_) {
      failed_once_ = true;
      return {false, 503, "the collector answered HTTP 503", ""};
    }
    return {true, 200, "", ""};
  }
  std::vector<std::string> bodies;

 private:
  bool failed_once_ = false;
};

TEST(UploadEventId, EveryOfferOfAnEventCarriesTheSameId) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    oskel::test::TempDir dir;
    oskel::ConfigureLog({dir.File("log.txt"), 0, 0});
    oskel::Status st;
    auto conn = TStoreConnection::Open(dir.File("data.db"), TConfigDefaults::Linux, &st);
    ASSERT_TRUE(conn) << st.message();
    auto clock = std::make_shared<oskel::TManualClock>();
    TDatabase db(*conn, clock);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(db.SaveLogs("Event", "Create Process", "2024-05-01 13:07:09",
                              "{\"n\":\"" + std::to_string(i) + "\"}", "", "yes", 1));
    }
    TSplittingRest rest;
    TUploadOptions options;
    options.event_id = on;
    TUploader uploader(db, rest, *clock, options);
    EXPECT_FALSE(uploader.Run(oskel::test::TestHost(), kUrl).ok) << "the 503 ends the first step";
    EXPECT_TRUE(uploader.Run(oskel::test::TestHost(), kUrl).ok);

    // Each event's number and the ids it was offered with, over every body posted.
    std::map<std::string, std::vector<std::string>> offers;
    for (const std::string& body : rest.bodies) {
      rapidjson::Document d;
      d.Parse(body.c_str());
      ASSERT_FALSE(d.HasParseError()) << body;
      for (const rapidjson::Value& e : d.GetArray()) {
        const bool has = e.HasMember("event_id");
        EXPECT_EQ(has, on) << body;
        offers[e["alert_info"]["n"].GetString()].push_back(has ? e["event_id"].GetString() : "");
      }
    }
    ASSERT_EQ(offers.size(), 4u);
    std::set<std::string> distinct;
    for (const auto& [n, ids] : offers) {
      EXPECT_GE(ids.size(), 3u) << "event " << n << ": a batch of 4, a half and itself alone";
      for (const std::string& id : ids) EXPECT_EQ(id, ids.front()) << "event " << n;
      distinct.insert(ids.front());
    }
    if (on) EXPECT_EQ(distinct.size(), 4u) << "one id per event";
    oskel::ConfigureLog({});
  }
}

}  // namespace
