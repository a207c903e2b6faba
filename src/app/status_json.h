// `oskel status --json`: the sensor's health for monitoring, in stable keys (docs/FORMATS.md), and
// the exit code that goes with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oskel::app {

// What `oskel status` knows: the store's counts and what the running sensor last wrote about
// itself (`<db>-status`, passed as its text).
struct RStatusFacts {
  std::string version;
  std::string database;
  bool running = false;         // a sensor holds the store's lock
  std::string status_text;      // the sensor's status file; "" when none
  long long status_age_s = -1;  // its age; -1 when there is none
  long long upload_every_s = 0; // the upload interval of these settings
  std::string file_rules;       // as the text status says it
  long long pending = 0, complete = 0, sent = 0;
  long long unsent = 0, refused = 0;
  std::string oldest_unsent;           // local time; "" for none
  long long oldest_unsent_age_s = -1;  // -1 for none
};

// The health: "healthy" (exit 0), "degraded" (exit 1) with its reasons, "not running" (exit 2).
struct RHealth {
  std::string state;
  std::vector<std::string> reasons;
  int exit_code = 0;
};

// Degraded: the status file is missing or older than three upload intervals, the last upload
// failed or waits on a failing collector, an event was lost (store, kernel sources, the store's
// cap) since the sensor started, or the oldest unsent event is older than three upload intervals.
RHealth JudgeHealth(const RStatusFacts& facts);

// The one-line JSON object of `oskel status --json`.
std::string StatusJson(const RStatusFacts& facts);

}  // namespace oskel::app
