// The sensor as a user runs it: `oskel run` with a short tick delivers stored events to
// oskel-collector on 127.0.0.1 within four ticks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>

#include "json/json_text.h"
#include "json/utf8.h"
#include "linux/upload_support.h"
#include "store/UDatabase.h"
#include "support/test_support.h"
#include "unit/store_fixture.h"

namespace {

using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

TEST(UploadSensor, RunDeliversStoredEventsToTheCollector) {
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  ASSERT_EQ(access(kCollector.c_str(), X_OK), 0) << kCollector << " is not built";
  TempDir dir;
  const std::string db_path = dir.File("data.db");
  SaveMarkers(db_path);
  TCollectorProcess collector(dir.path(), 0);
  ASSERT_NE(collector.port(), 0);

  // The markers of the rows stored above, as the collector received them.
  auto delivered = [&] {
    std::map<std::string, int> seen;
    for (const std::string& line : collector.events()) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (d.HasParseError() || !d.IsObject()) {
        ADD_FAILURE() << "not a JSON object: " << line;
        continue;
      }
      const rapidjson::Value& info = d["alert_info"];
      if (info.IsObject() && info.HasMember("fields") && info["fields"].HasMember("marker")) {
        ++seen[info["fields"]["marker"].GetString()];
      }
    }
    return seen;
  };
  {
    // Tick 4 uploads; ticks 2 and 4 each pause 1 s first.
    TChildProcess sensor({kOskel, "run", "--db", db_path, "--log", dir.File("log.txt"),
                          "--collector", collector.url(), "--tick-ms", "100"},
                         dir.File("sensor.out"));
    ASSERT_TRUE(sensor.started());
    EXPECT_TRUE(WaitFor([&] { return delivered().size() == 3; }, std::chrono::seconds(30)))
        << ReadFile(dir.File("sensor.out")) << ReadFile(dir.File("log.txt")).substr(0, 2000);
    EXPECT_EQ(sensor.Stop(), 0);
  }
  for (const auto& [marker, times] : delivered()) EXPECT_EQ(times, 1) << "marker " << marker;
  EXPECT_NE(ReadFile(dir.File("log.txt")).find("parameter_event: [{\"mac\": "), std::string::npos);
}

// Rows are stamped sent before their post. A sensor killed while the post waits for its answer
// must not leave them stamped for ever: the next start offers them again.
TEST(UploadSensor, ABatchWhosePostWasCutByAKillIsDeliveredAfterTheRestart) {
  TempDir dir;
  const std::string db_path = dir.File("data.db");
  SaveMarkers(db_path);
  const std::string journal = db_path + "-posting";
  {
    THangingCollector hanging;
    ASSERT_NE(hanging.port(), 0);
    TChildProcess sensor({kOskel, "run", "--db", db_path, "--log", dir.File("log.txt"),
                          "--collector", hanging.url(), "--tick-ms", "100"},
                         dir.File("sensor.out"));
    ASSERT_TRUE(sensor.started());
    ASSERT_TRUE(
        WaitFor([&] { return access(journal.c_str(), F_OK) == 0; }, std::chrono::seconds(30)))
        << "no post began: " << ReadFile(dir.File("log.txt")).substr(0, 2000);
    sensor.Kill();
  }
  {
    RawDb raw(db_path);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM Logs WHERE time_sent<>'' AND data LIKE '%marker%'"), 3)
        << "the killed post left its rows stamped";
  }
  TCollectorProcess collector(dir.path(), 0);
  ASSERT_NE(collector.port(), 0);
  TChildProcess sensor({kOskel, "run", "--db", db_path, "--log", dir.File("log.txt"), "--collector",
                        collector.url(), "--tick-ms", "100"},
                       dir.File("sensor2.out"));
  ASSERT_TRUE(sensor.started());
  auto markers = [&] {
    std::set<std::string> seen;
    for (const std::string& line : collector.events()) {
      const size_t at = line.find("\"marker\":\"");
      if (at != std::string::npos) seen.insert(line.substr(at + 10, 1));
    }
    return seen;
  };
  EXPECT_TRUE(WaitFor([&] { return markers().size() == 3; }, std::chrono::seconds(30)))
      << ReadFile(dir.File("log.txt")).substr(0, 3000);
  EXPECT_EQ(sensor.Stop(), 0);
  const std::string log = ReadFile(dir.File("log.txt"));
  // The killed batch also held what the sensor's own sources saw meanwhile.
  EXPECT_TRUE(std::regex_search(log, std::regex("\noffered again: [0-9]+ events of a post that "
                                                "got no answer\n")))
      << log.substr(0, 3000);
  EXPECT_NE(access(journal.c_str(), F_OK), 0);
}

// With `replay` set the running sensor feeds the script through its monitors (scripted backend)
// and delivers what they stored like any other event; a missing script stops it with one line.
TEST(UploadSensor, RunFeedsTheReplaySettingsScriptAndDeliversItsEvents) {
  TempDir dir;
  const std::string script = dir.File("events.jsonl");
  WriteFile(
      script,
      "{\"event\":\"BeforeOpenKey\",\"KeyHandle\":1,\"FullName\":\"\\\\REGISTRY\\\\MACHINE\\\\"
      "SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run\",\"DesiredAccess\":131103,"
      "\"OriginatorProcessId\":4242,\"OriginatorProcessName\":\"C:\\\\dropper.exe\"}\n"
      "{\"event\":\"BeforeSetValue\",\"KeyHandle\":1,\"ValueName\":\"Updater\",\"ValueType\":1,"
      "\"StringValue\":\"C:\\\\evil.exe\",\"OriginatorProcessId\":4242,"
      "\"OriginatorProcessName\":\"C:\\\\dropper.exe\"}\n"
      "{\"event\":\"AfterSetValue\",\"KeyHandle\":1,\"Status\":0}\n"
      "{\"event\":\"CloseKey\",\"KeyHandle\":1}\n");
  TCollectorProcess collector(dir.path(), 0);
  ASSERT_NE(collector.port(), 0);
  WriteFile(dir.File("oskel.conf"), "replay = " + script + "\ncollector = " + collector.url() +
                                        "\ntick_ms = 100\nlog = " + dir.File("log.txt") + "\n");
  {
    TChildProcess sensor(
        {kOskel, "run", "--config", dir.File("oskel.conf"), "--db", dir.File("data.db")},
        dir.File("sensor.out"));
    ASSERT_TRUE(sensor.started());
    auto created = [&] {
      for (const std::string& line : collector.events()) {
        if (line.find("\"Create Registry\"") != std::string::npos &&
            line.find("evil.exe") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(WaitFor(created, std::chrono::seconds(30)))
        << ReadFile(dir.File("sensor.out")) << ReadFile(dir.File("log.txt")).substr(0, 2000);
    EXPECT_EQ(sensor.Stop(), 0);
  }
  EXPECT_NE(ReadFile(dir.File("log.txt")).find("replayed 4 events from " + script),
            std::string::npos);

  WriteFile(dir.File("missing.conf"), "replay = " + dir.File("nothing.jsonl") + "\n");
  TChildProcess missing({kOskel, "run", "--config", dir.File("missing.conf"), "--db",
                         dir.File("data.db"), "--log", dir.File("log2.txt")},
                        dir.File("missing.out"));
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(dir.File("missing.out")).empty(); },
                      std::chrono::seconds(10)));
  EXPECT_EQ(missing.Stop(), 1);
  EXPECT_EQ(ReadFile(dir.File("missing.out")),
            "oskel: no script at " + dir.File("nothing.jsonl") + "\n");
}

// A reader of the log gets what the collector got: the log of a run is one entry a line, for a
// reader that ends lines at "\n" and for one that also ends them at NEL, LS and PS, and each
// parameter_event batch is byte for byte the body posted, also with event texts holding DEL, C1
// controls and the Unicode line ends, whether this version wrote them or an earlier one stored
// them raw.
TEST(UploadSensor, EveryLoggedBatchIsExactlyTheBodyPostedAndTheLogIsOneEntryALine) {
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  ASSERT_EQ(access(kCollector.c_str(), X_OK), 0) << kCollector << " is not built";
  TempDir dir;
  const std::string db_path = dir.File("data.db");
  const std::string nasty =
      "del\x7F nel\xC2\x85 csi\xC2\x9B ls\xE2\x80\xA8 ps\xE2\x80\xA9 "
      "c0\x01\x1C\x0B lf\n caf\xC3\xA9 \xE2\x82\xAC";
  const std::vector<std::string> data = {
      // As this version writes an event.
      oskel::json::AlertEnvelope("2024-05-01 13:07:09", "Process", "Create",
                                 oskel::json::StringObject({{"marker", nasty}})),
      // As an earlier version stored it: DEL, C1 and LS/PS raw inside its strings.
      "{\"alert_time\":\"2024-05-01 13:07:09\",\"fields\":{\"marker\":\"raw\x7F\xC2\x85"
      "\xE2\x80\xA8\xE2\x80\xA9\"}}",
      // Not JSON at all: sent as a JSON string.
      "not json \x7F\xC2\x85\xE2\x80\xA8",
  };
  for (const std::string& d : data) SaveRow(db_path, d, "yes");
  TCollectorProcess collector(dir.path(), 0);
  ASSERT_NE(collector.port(), 0);
  {
    TChildProcess sensor({kOskel, "run", "--db", db_path, "--log", dir.File("log.txt"),
                          "--collector", collector.url(), "--tick-ms", "100"},
                         dir.File("sensor.out"));
    ASSERT_TRUE(sensor.started());
    EXPECT_TRUE(
        WaitFor([&] { return collector.events().size() >= data.size(); }, std::chrono::seconds(30)))
        << ReadFile(dir.File("sensor.out")) << ReadFile(dir.File("log.txt")).substr(0, 2000);
    EXPECT_EQ(sensor.Stop(), 0);
  }
  const std::string log = ReadFile(dir.File("log.txt"));
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(log.back(), '\n');
  // Nothing in it that any common line splitter takes for a line end, or that is not UTF-8.
  for (size_t i = 0; i < log.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(log[i]);
    ASSERT_TRUE(c >= 0x20 || c == '\n') << "byte " << int(c) << " at " << i;
    ASSERT_NE(c, 0x7F) << "DEL at " << i;
    if (c == 0xC2 && i + 1 < log.size()) {
      ASSERT_FALSE(static_cast<unsigned char>(log[i + 1]) < 0xA0) << "a C1 control at " << i;
    }
    ASSERT_NE(log.compare(i, 3, "\xE2\x80\xA8"), 0) << "LS at " << i;
    ASSERT_NE(log.compare(i, 3, "\xE2\x80\xA9"), 0) << "PS at " << i;
  }
  EXPECT_TRUE(oskel::json::IsValidUtf8(log));
  std::vector<std::string> batches;
  for (const std::string& line : Lines(log)) {
    const std::string prefix = "parameter_event: ";
    if (line.rfind(prefix, 0) == 0 && line != prefix + "]") batches.push_back(line.substr(17));
  }
  EXPECT_EQ(batches, collector.bodies()) << "the logged batches are not the bodies posted";
  // Each batch reads as strict JSON, and gives back the texts stored.
  std::set<std::string> markers, infos;
  for (const std::string& batch : batches) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(batch.c_str(), batch.size());
    ASSERT_FALSE(d.HasParseError()) << batch;
    ASSERT_TRUE(d.IsArray());
    for (const rapidjson::Value& event : d.GetArray()) {
      const rapidjson::Value& info = event["alert_info"];
      if (info.IsString()) {
        infos.insert(std::string(info.GetString(), info.GetStringLength()));
      } else if (info.IsObject() && info["fields"].HasMember("marker")) {
        const rapidjson::Value& m = info["fields"]["marker"];
        markers.insert(std::string(m.GetString(), m.GetStringLength()));
      }
    }
  }
  EXPECT_EQ(markers, (std::set<std::string>{nasty, "raw\x7F\xC2\x85\xE2\x80\xA8\xE2\x80\xA9"}));
  EXPECT_EQ(infos, (std::set<std::string>{data[2]}));
}

}  // namespace
