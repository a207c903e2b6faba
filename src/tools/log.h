// The diagnostic log: where the sensor's own errors and progress lines go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oskel {

struct TLogSettings {
  std::string path;                      // the log file; "" disables logging
  std::uint64_t max_bytes = 16u << 20;   // rotate when a line would take the file past this
  int keep = 3;                          // rotated files kept: path.1 (newest) .. path.<keep>
};

// Sets the process-wide log settings. Call before the threads that log start.
void ConfigureLog(const TLogSettings& settings);
const TLogSettings& LogSettings();

// One line to the configured log: Ttools::SaveLog(LogSettings().path, line, false).
void Log(std::string_view line);

}  // namespace oskel
