// Local-time texts used by every event and by the store.
#pragma once

#include <chrono>
#include <string>

namespace oskel {

using TimePoint = std::chrono::system_clock::time_point;

// "yyyy-mm-dd hh:mm:ss", local time, 24-hour. The event timestamp format.
std::string FormatTimestamp(TimePoint t);

// Broken-down local time of t (thread-safe wrapper around the C library).
struct LocalTm {
  int year, month, day, hour, minute, second;
};
LocalTm ToLocal(TimePoint t);

}  // namespace oskel
