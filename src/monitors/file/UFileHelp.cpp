/*
 * Text helpers behind the Linux file facts: the attribute words, the locale's time separators and
 * the creation-time text. They hold no state.
 */
#include "monitors/file/UFileHelp.h"

#include <cstdio>

TFileHelp* mFileHelp = nullptr;

namespace oskel::file {

namespace {

// The literal text between the first and second fields of a strftime pattern, with the
// composite fields spelled out.
std::string_view BetweenFirstFields(std::string_view format) {
  // A composite conversion names its separator outright: "%D" is month/day/year, so the answer is
  // '/'.
  if (format.substr(0, 2) == "%D") return "/";
  if (format.substr(0, 2) == "%F") return "-";
  if (format.substr(0, 2) == "%T" || format.substr(0, 2) == "%R") return ":";
  size_t i = 0;
  // Skips one field: '%', flags, width, the E/O modifiers, the conversion letter.
  auto skip_field = [&] {
    ++i;
    while (i < format.size() &&
           std::string_view("-_0^#EO123456789").find(format[i]) != std::string_view::npos) {
      ++i;
    }
    if (i < format.size()) ++i;
  };
  while (i < format.size() && format[i] != '%') ++i;
  // A pattern with no field gives an empty view, so FirstVisible falls back to the default.
  if (i >= format.size()) return {};
  skip_field();
  size_t start = i;
  while (i < format.size() && format[i] != '%') ++i;
  // For "%d.%m.%Y" the first '%' is at 0, skipping the field leaves i at 2, and the scan stops at
  // the '%' at 3, giving ".".
  return format.substr(start, i - start);
}

char FirstVisible(std::string_view text, char fallback) {
  for (char c : text) {
    if (c != ' ') return c;
  }
  return fallback;
}

}  // namespace

std::string PermissionWords(bool read_only, bool hidden) {
  if (!read_only && !hidden) return "regular";
  std::string words = read_only ? "read-only" : "";
  if (hidden) words += " hidden";
  return words;
}

RTimeSeparators SeparatorsFromFormats(std::string_view date_format, std::string_view time_format) {
  RTimeSeparators sep;
  sep.date = FirstVisible(BetweenFirstFields(date_format), '/');
  sep.time = FirstVisible(BetweenFirstFields(time_format), ':');
  return sep;
}

std::string FormatCreationTime(const oskel::LocalTm& t, RTimeSeparators sep) {
  // 64 bytes hold the 20-character layout and its terminator, with room to spare.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d  %02d%c%02d%c%02d", t.year, sep.date, t.month,
                sep.date, t.day, t.hour, sep.time, t.minute, sep.time, t.second);
  return buf;
}

}  // namespace oskel::file
