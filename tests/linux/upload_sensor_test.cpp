// The sensor as a user runs it: `oskel run` with a short tick delivers stored events to
// oskel-collector on 127.0.0.1 within four ticks.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <map>

#include "linux/upload_support.h"
#include "store/UDatabase.h"
#include "support/test_support.h"

namespace {

using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

TEST(UploadSensor, RunDeliversStoredEventsToTheCollector) {
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  ASSERT_EQ(access(kCollector.c_str(), X_OK), 0) << kCollector << " is not built";
  TempDir dir;
  const std::string db_path = dir.File("data.db");
  {
    oskel::Status st;
    std::unique_ptr<TStoreConnection> conn =
        TStoreConnection::Open(db_path, TConfigDefaults::Linux, &st);
    ASSERT_TRUE(conn) << st.message();
    TDatabase db(*conn, std::make_shared<oskel::TManualClock>());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(db.SaveLogs("Event", "Create Process", "2024-05-01 13:07:09",
                              "{\"alert_time\":\"2024-05-01 13:07:09\",\"fields\":{\"marker\":\"" +
                                  std::to_string(i) + "\"}}",
                              "", "yes", 1));
    }
  }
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

}  // namespace
