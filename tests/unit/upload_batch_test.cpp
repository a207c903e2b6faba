// The event object and the upload batch: the collector's format, byte for byte.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>

#include "service/upload.h"
#include "tools/localtime.h"
#include "unit/upload_host.h"

namespace {

// A clock that moves one second each time it is read, so each event object shows its own reading.
class TTickingClock : public oskel::TClock {
 public:
  explicit TTickingClock(oskel::TimePoint start) : now_(start) {}
  // Hands back the current reading and only then moves on a second, so the first read gives the
  // start and the second gives start plus one second; the batch test relies on this to know each
  // object's time_send.
  oskel::TimePoint Now() override {
    oskel::TimePoint t = now_;
    now_ += std::chrono::seconds(1);
    return t;
  }
  // Moves the reading forward instead of blocking, so nothing here really sleeps.
  void SleepMs(long ms) override { now_ += std::chrono::milliseconds(ms); }

 private:
  oskel::TimePoint now_;
};

TComInfo Host() { return oskel::test::TestHost(); }

// Only data, name and level vary between tests; type_log and log_time are fixed, and log_time is
// what event_time shows.
RLog Row(std::string data, std::string name = "Create Process", int level = 1) {
  RLog r;
  r.type_log = "Event";
  r.name = std::move(name);
  r.log_time = "2024-05-01 13:07:09";
  r.data = std::move(data);
  r.level = level;
  return r;
}

rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document d;
  // Validating the encoding makes invalid UTF-8 a parse error, so a batch carrying a raw bad byte
  // fails the checks below; callers read HasParseError themselves.
  d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  return d;
}

TEST(UploadFormat, EventObjectByteForByte) {
  const std::string object =
      BuildEventObject(Row("{\"alert_time\":\"2024-05-01 13:07:09\",\"object\":\"Process\"}"),
                       Host(), "2024-05-01 13:10:00");
  // A single object ends with a comma, ready to be followed by the next one in a batch.
  EXPECT_EQ(object,
            "{\"mac\": \"00-1A-2B-3C-4D-5E\", \"ip\": \"192.0.2.20\", \"computer_name\": "
            "\"WS-01\", \"alert_info\": {\"alert_time\":\"2024-05-01 "
            "13:07:09\",\"object\":\"Process\"}, \"alert_type\": \"Create Process\", "
            "\"alert_source\": \"EDR\", \"alert_level_id\": 1, \"event_time\": \"2024-05-01 "
            "13:07:09\", \"time_send\": \"2024-05-01 13:10:00\"},");
}

TEST(UploadFormat, TextsFollowTheJsonStringRule) {
  TComInfo host = Host();
  // Expected: the UTF-8 bytes pass through as they are, while the quotes and the backslash are
  // escaped.
  host.Computername = "PC-\xC3\x89T\xC3\x89 \"A\\B\"";  // PC-ÉTÉ "A\B"
  // A path in the envelope is stored with each backslash doubled and travels exactly so.
  const std::string data = "{\"fields\":{\"path\":\"C:\\\\Windows\\\\notepad.exe\"}}";
  const std::string object = BuildEventObject(Row(data, "Write \"File\"", -3), host, "t/1");
  EXPECT_NE(object.find("\"computer_name\": \"PC-\xC3\x89T\xC3\x89 \\\"A\\\\B\\\"\""),
            std::string::npos)
      << object;
  EXPECT_NE(object.find("\"alert_info\": " + data + ","), std::string::npos) << object;
  EXPECT_NE(object.find("\"alert_type\": \"Write \\\"File\\\"\""), std::string::npos);
  EXPECT_NE(object.find("\"alert_level_id\": -3,"), std::string::npos);
  // The slash in the send time is expected escaped as a backslash and a slash.
  EXPECT_NE(object.find("\"time_send\": \"t\\/1\"}"), std::string::npos);
}

TEST(UploadFormat, BatchOfZeroOneAndTwoEvents) {
  const oskel::TimePoint start = std::chrono::system_clock::now();
  const std::string first = oskel::FormatTimestamp(start);
  const std::string second = oskel::FormatTimestamp(start + std::chrono::seconds(1));
  const TComInfo host = Host();
  const RLog a = Row("{}");
  const RLog b = Row("[]", "Delete File", 2);

  TTickingClock clock0(start);
  // No events gives only the closing bracket, with no opening one.
  EXPECT_EQ(BuildUploadBatch({}, host, clock0), "]");

  TTickingClock clock1(start);
  std::string one = BuildEventObject(a, host, first);
  // The last object of a batch carries no trailing comma, so it is dropped from the expected text.
  one.pop_back();
  EXPECT_EQ(BuildUploadBatch({a}, host, clock1), "[" + one + "]");

  TTickingClock clock2(start);
  std::string last = BuildEventObject(b, host, second);
  last.pop_back();
  const std::string two = BuildUploadBatch({a, b}, host, clock2);
  // Joined by a comma with no blank; each object read the clock for itself.
  EXPECT_EQ(two, "[" + BuildEventObject(a, host, first) + last + "]");
  EXPECT_TRUE(Parse(two).IsArray());
}

TEST(UploadFormat, EveryBatchIsValidJsonWhateverARowHolds) {
  // A hundred thousand open brackets: the row must not be inserted as JSON and has to go as a
  // string.
  std::string deep(100000, '[');
  struct Case {
    const char* what;
    std::string data;
    bool kept;  // inserted unchanged; else sent as a JSON string
  } cases[] = {
      {"an envelope", "{\"alert_time\":\"x\",\"fields\":{\"n\":\"1.50\"}}", true},
      {"blanks around an object", " {\"a\":1} ", true},
      {"empty", "", false},
      {"plain text", "not json", false},
      {"cut short", "{\"alert_time\":\"x\"", false},
      {"two values", "{}{}", false},
      {"a raw control character in a string", "{\"a\":\"x\ty\"}", false},
      {"invalid UTF-8 in a string", "{\"a\":\"\xFF\"}", false},
      {"an embedded NUL", std::string("{\"a\":1}\0{", 9), false},
      {"nested deeper than any stack", deep, false},
  };
  // One clock serves every case, so send times differ between cases; only alert_info is checked.
  TTickingClock clock(std::chrono::system_clock::now());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string batch = BuildUploadBatch({Row(c.data)}, Host(), clock);
    rapidjson::Document d = Parse(batch);
    ASSERT_FALSE(d.HasParseError());
    ASSERT_TRUE(d.IsArray());
    ASSERT_EQ(d.Size(), 1u);
    const rapidjson::Value& info = d[0]["alert_info"];
    if (c.kept) {
      // Kept data must appear unchanged between the alert_info key and the comma and blank that
      // follow it.
      EXPECT_NE(batch.find("\"alert_info\": " + c.data + ", "), std::string::npos);
    } else {
      ASSERT_TRUE(info.IsString());
      // The case with byte 0xFF is left out of the exact text check and only has to parse as an
      // array holding one string.
      if (std::string_view(c.data).find('\xFF') == std::string_view::npos) {
        EXPECT_EQ(std::string(info.GetString(), info.GetStringLength()), c.data);
      }
    }
  }
}

}  // namespace
