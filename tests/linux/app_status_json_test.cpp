// `oskel status --json`: the health a monitoring check reads, and its exit code.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/status_json.h"
#include "support/test_support.h"

namespace {

using oskel::app::JudgeHealth;
using oskel::app::RStatusFacts;
using oskel::app::StatusJson;

// The built program's path, used only by the last test, which runs `status --json` through the
// shell and forks `run`.
const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

// A status file as a sensor that uploads every 4 s writes it.
std::string SensorLines(const std::string& result, int store_lost = 0, int kernel_lost = 0,
                        int capped = 0) {
  // The fixed parts are 12 events in the last upload, 40 delivered, 1 set aside and 52 stored,
  // which the key test reads back unchanged. Only the upload result and the three loss counts
  // vary, so each non-zero count becomes the one reason a case expects, e.g. store_lost 3 gives "3
  // by the store".
  return "as of: 2026-12-14 10:00:00\n"
         "last upload: 2026-12-14 10:00:00, 12 events, " + result + "\n"
         "delivered since start: 40 (set aside as refused: 1)\n"
         "events stored since start: 52, lost (the store could not write them): " +
         std::to_string(store_lost) + "\n" +
         "events dropped by the store's cap since start: " + std::to_string(capped) + "\n" +
         "process source: eBPF (tp_btf sched_process_fork/exec/exit, ring buffer)\n" +
         "kernel events lost since start: " + std::to_string(kernel_lost) + "\n";
}

// Facts of a running sensor whose status text is age_s seconds old, with an upload every 4 s. The
// default age of 1 counts as fresh, and 13 gives the stale reason "not rewritten for 13 s".
RStatusFacts Running(const std::string& lines, long long age_s = 1) {
  RStatusFacts f;
  f.running = true;
  f.status_text = lines;
  f.status_age_s = age_s;
  f.upload_every_s = 4;
  return f;
}

// Each case is judged twice: directly by JudgeHealth, and through the JSON that StatusJson writes.
// Both must agree on the state and on the number of reasons.
TEST(StatusJson, HealthAndExitCodeFollowTheSensorsState) {
  RStatusFacts old_backlog = Running(SensorLines("ok"));
  old_backlog.oldest_unsent = "2026-12-14 09:00:00";
  old_backlog.oldest_unsent_age_s = 3600;
  const struct {
    const char* name;
    RStatusFacts facts;
    const char* state;
    int code;
    // This is matched as a substring, so the reason's full wording may go on around it.
    const char* reason;  // a part of the one reason given; "" for none
  } cases[] = {
      {"stopped", RStatusFacts{}, "not running", 2, ""},
      {"uploading", Running(SensorLines("ok")), "healthy", 0, ""},
      {"nothing to send", Running(SensorLines("nothing to send")), "healthy", 0, ""},
      {"no status yet", Running(""), "degraded", 1, "no status written yet"},
      {"status stale", Running(SensorLines("ok"), 13), "degraded", 1, "not rewritten for 13 s"},
      {"upload failing", Running(SensorLines("failed: Couldn't connect to server")), "degraded", 1,
       "upload failed: Couldn't connect"},
      {"backing off", Running(SensorLines("waiting until 2026-12-14 10:00:16")), "degraded", 1,
       "upload waiting until"},
      {"store lost", Running(SensorLines("ok", 3)), "degraded", 1, "3 by the store"},
      {"kernel lost", Running(SensorLines("ok", 0, 7)), "degraded", 1, "7 by the kernel sources"},
      {"capped", Running(SensorLines("ok", 0, 0, 9)), "degraded", 1, "9 for the store's cap"},
      {"old backlog", old_backlog, "degraded", 1, "the oldest unsent event is 3600 s old"},
  };
  // The "stopped" case uses default facts, where running is not set, and must give "not running"
  // with exit code 2 and no reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto health = JudgeHealth(c.facts);
    EXPECT_EQ(health.state, c.state);
    EXPECT_EQ(health.exit_code, c.code);
    // A case that names a reason requires exactly one reason, so a second, unexpected reason fails
    // the case rather than hiding behind the first.
    if (*c.reason) {
      ASSERT_EQ(health.reasons.size(), 1u);
      EXPECT_NE(health.reasons[0].find(c.reason), std::string::npos) << health.reasons[0];
    } else {
      EXPECT_TRUE(health.reasons.empty());
    }
    rapidjson::Document doc;
    const std::string text = StatusJson(c.facts);
    ASSERT_FALSE(doc.Parse(text.c_str()).HasParseError()) << text;
    EXPECT_STREQ(doc["state"].GetString(), c.state);
    // degraded_because must list as many entries as JudgeHealth gave reasons, and none for a
    // healthy or stopped sensor.
    EXPECT_EQ(doc["degraded_because"].Size(), health.reasons.size());
  }
}

TEST(StatusJson, TheSensorsCountsArePassedOnUnderTheirKeys) {
  RStatusFacts f = Running(SensorLines("ok", 2, 3, 4));
  // pending, unsent and refused come from the facts, not from the status text. Their values 5 and
  // 6 differ from every parsed count, so a value put under the wrong key would show.
  f.pending = 5;
  f.unsent = 6;
  f.refused = 1;
  rapidjson::Document doc;
  const std::string text = StatusJson(f);
  ASSERT_FALSE(doc.Parse(text.c_str()).HasParseError()) << text;
  EXPECT_EQ(doc["events"]["pending"].GetInt(), 5);
  EXPECT_EQ(doc["backlog"]["unsent"].GetInt(), 6);
  EXPECT_EQ(doc["backlog"]["set_aside"].GetInt(), 1);
  EXPECT_STREQ(doc["last_upload"]["time"].GetString(), "2026-12-14 10:00:00");
  EXPECT_EQ(doc["last_upload"]["events"].GetInt(), 12);
  EXPECT_STREQ(doc["last_upload"]["result"].GetString(), "ok");
  EXPECT_STREQ(doc["process_source"].GetString(),
               "eBPF (tp_btf sched_process_fork/exec/exit, ring buffer)");
  const auto& since = doc["since_start"];
  EXPECT_EQ(since["stored"].GetInt(), 52);
  EXPECT_EQ(since["delivered"].GetInt(), 40);
  EXPECT_EQ(since["set_aside"].GetInt(), 1);
  // These come from the SensorLines arguments 2, 3 and 4, checking that each loss count reaches
  // its own key.
  EXPECT_EQ(since["lost_by_store"].GetInt(), 2);
  EXPECT_EQ(since["lost_by_kernel_sources"].GetInt(), 3);
  EXPECT_EQ(since["dropped_for_cap"].GetInt(), 4);
  // The whole object is printed without a newline, so it stays one line for whatever reads it.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
}

// A collector that refuses the sensor's credentials is named as the reason, beside the wait it
// causes, and under its own key ("" while the credentials are accepted).
TEST(StatusJson, RefusedCredentialsAreAReasonAndAKey) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused);
    const std::string lines =
        SensorLines("waiting until 2026-12-14 10:00:16") +
        (refused ? "collector: refuses the sensor's credentials (HTTP 403)\n" : "");
    const auto health = JudgeHealth(Running(lines));
    EXPECT_EQ(health.state, "degraded");
    const std::vector<std::string> expected =
        refused ? std::vector<std::string>{"upload waiting until 2026-12-14 10:00:16",
                                           "the collector refuses the sensor's credentials "
                                           "(HTTP 403)"}
                : std::vector<std::string>{"upload waiting until 2026-12-14 10:00:16"};
    // Order matters: the upload wait comes first and the refusal second. Without the collector
    // line, only the wait remains.
    EXPECT_EQ(health.reasons, expected);
    rapidjson::Document doc;
    const std::string text = StatusJson(Running(lines));
    ASSERT_FALSE(doc.Parse(text.c_str()).HasParseError()) << text;
    // The value is the part in parentheses of the collector line, here "HTTP 403". It is an empty
    // string, not a missing key, while the credentials are accepted.
    EXPECT_STREQ(doc["credentials_refused"].GetString(), refused ? "HTTP 403" : "");
  }
}

// The program as a check runs it: a running sensor is healthy or degraded (0 or 1), a stopped one
// "not running" (2); the output is one JSON object either way.
TEST(StatusJson, TheProgramsExitCodeTellsARunningSensorFromAStoppedOne) {
  oskel::test::TempDir dir;
  const std::string db = dir.File("data.db");
  // Runs the program through the shell with its output redirected to a file. It returns the exit
  // code, or -1 when the output is not a JSON object with a state or the program did not exit
  // normally.
  auto status = [&](std::string* state) {
    const std::string out = dir.File("status.json");
    const int st = std::system((kOskel + " status --json --db " + db + " >" + out).c_str());
    rapidjson::Document doc;
    const std::string text = oskel::test::ReadFile(out);
    if (doc.Parse(text.c_str()).HasParseError() || !doc.IsObject() || !doc.HasMember("state")) {
      ADD_FAILURE() << "not a JSON object: " << text;
      return -1;
    }
    *state = doc["state"].GetString();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  // The store is created first, so status finds a database and reports only that no sensor runs.
  ASSERT_EQ(std::system((kOskel + " init --db " + db + " >/dev/null").c_str()), 0);
  std::string state;
  EXPECT_EQ(status(&state), 2);
  EXPECT_EQ(state, "not running");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)!freopen("/dev/null", "w", stdout);
    (void)!freopen("/dev/null", "w", stderr);
    // A tick of 100000 ms keeps the sensor from writing its status file during the test, which is
    // what makes "degraded" the expected state.
    execl(kOskel.c_str(), kOskel.c_str(), "run", "--db", db.c_str(), "--log",
          dir.File("log.txt").c_str(), "--tick-ms", "100000", "--collector",
          "http://127.0.0.1:9/api/events/add", static_cast<char*>(nullptr));
    // Reached only if execl fails, and it ends the child without running the parent's test code or
    // its exit handlers.
    _exit(127);
  }
  int code = -1;
  // Polls up to 100 times at 100 ms, about 10 s, until status returns 0 or 1, meaning it sees the
  // sensor running.
  for (int i = 0; i < 100 && code != 1 && code != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    code = status(&state);
  }
  // Just started, with a long tick: no status written yet, so "degraded" with that reason.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(state, "degraded");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int wstatus = 0;
  // Reaping the child before asking again ensures the process is gone, so status must report "not
  // running" and code 2.
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_EQ(status(&state), 2);
  EXPECT_EQ(state, "not running");
}

}  // namespace
