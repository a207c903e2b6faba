/*
 * Turns a system_clock time into broken-down local time with each platform's reentrant call, then
 * into the event timestamp text.
 */
#include "tools/localtime.h"

#include <cstdio>
#include <ctime>

namespace oskel {

LocalTm ToLocal(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  // tm counts years from 1900 and months from 0, so both are shifted here: a tm_mon of 0 becomes
  // month 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string FormatTimestamp(TimePoint t) {
  LocalTm l = ToLocal(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour,
                l.minute, l.second);
  return buf;
}

}  // namespace oskel
