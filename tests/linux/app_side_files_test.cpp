// The files the sensor makes beside its store and its log, planted in advance as a link to a file
// of root's or as a FIFO: the real `oskel run` never writes through the link, never waits on the
// FIFO, still delivers its events and still stops within 3 s of SIGTERM. A planted log is refused
// at start with one line. Before, a link at `<db>-status` or `<db>-posting.new` made root truncate
// the file it named, and a FIFO at `<db>-posting` held the start forever, deaf to SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linux/upload_support.h"
#include "support/test_support.h"

namespace {

using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

enum class TPlant { Link, Fifo };

struct RSideCase {
  const char* file;  // the name planted in the store's folder
  bool sensor_runs;  // false: the sensor refuses to start, with a line naming the file
};

const RSideCase kSideFiles[] = {
    {"data.db-status", true},     {"data.db-posting", true}, {"data.db-posting.new", true},
    {"data.db-status.new", true}, {"log.txt.1", true},       {"log.txt.2", true},
    {"log.txt", false},
};

// One planted file: the sensor runs beside it (or refuses to start) and never writes through it.
void CheckPlanted(const RSideCase& c, TPlant plant) {
  const std::string what =
      std::string(c.file) + (plant == TPlant::Link ? " as a link" : " as a FIFO");
  SCOPED_TRACE(what);
  TempDir dir;
  const std::string db = dir.File("data.db");
  SaveMarkers(db);
  const std::string victim = dir.File("victim");
  WriteFile(victim, "root's own file\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const std::string planted = dir.File(c.file);
  if (plant == TPlant::Link) {
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  } else {
    ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
  }
  TCollectorProcess collector(dir.path(), 0);
  ASSERT_NE(collector.port(), 0);
  // A small log size makes the log rotate through log.txt.1 and log.txt.2 at once.
  const std::string conf = WriteSensorConfig(dir, dir.File("log.txt"), collector.url(),
                                             "log_max_bytes = 300\nlog_keep = 2\n");
  TChildProcess sensor({kOskel, "run", "--config", conf, "--db", db}, dir.File("sensor.out"));
  ASSERT_TRUE(sensor.started());
  if (c.sensor_runs) {
    EXPECT_TRUE(WaitFor([&] { return collector.events().size() >= 3; }, std::chrono::seconds(20)))
        << "delivered " << collector.events().size() << " of 3\n"
        << ReadFile(dir.File("sensor.out"));
    // The status file is written after the upload tick.
    EXPECT_TRUE(WaitFor(
        [&] {
          struct stat st {};
          return lstat(dir.File("data.db-status").c_str(), &st) == 0 && S_ISREG(st.st_mode);
        },
        std::chrono::seconds(10)));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(sensor.Stop(), 0) << ReadFile(dir.File("sensor.out"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  } else {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(dir.File("sensor.out")).find("refusing") != std::string::npos; },
        std::chrono::seconds(3)))
        << ReadFile(dir.File("sensor.out"));
    EXPECT_EQ(sensor.Stop(), 1) << ReadFile(dir.File("sensor.out"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_NE(ReadFile(dir.File("sensor.out")).find(c.file), std::string::npos)
        << ReadFile(dir.File("sensor.out"));
  }
  EXPECT_EQ(ReadFile(victim), "root's own file\n") << "written through the planted link";
}

// Each case is a sensor of its own that mostly waits for its ticks: a few run at a time.
constexpr size_t kAtOnce = 4;

TEST(AppSideFiles, APlantedLinkOrFifoIsNeitherFollowedNorWaitedOn) {
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  std::vector<std::pair<const RSideCase*, TPlant>> cases;
  for (const RSideCase& c : kSideFiles) {
    for (TPlant plant : {TPlant::Link, TPlant::Fifo}) cases.emplace_back(&c, plant);
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> runners;
  for (size_t i = 0; i < kAtOnce; ++i) {
    runners.emplace_back([&] {
      for (size_t k = next++; k < cases.size(); k = next++) {
        CheckPlanted(*cases[k].first, cases[k].second);
      }
    });
  }
  for (std::thread& t : runners) t.join();
}

}  // namespace
