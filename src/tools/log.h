// The diagnostic log: where the sensor's own errors and progress lines go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace oskel {

struct TLogSettings {
  std::string path;                      // the log file; "" disables logging
  std::uint64_t max_bytes = 16u << 20;   // rotate when a line would take the file past this
  int keep = 3;                          // rotated files kept: path.1 (newest) .. path.<keep>
  // When set, also gets every line written to `path` (as UTF-8, without line break), in the
  // file's order: the journal under systemd. Called under the log's lock; must not log.
  std::function<void(std::string_view)> echo;
};

// Sets the process-wide log settings. Call before the threads that log start.
void ConfigureLog(const TLogSettings& settings);
const TLogSettings& LogSettings();

// One line to the configured log: Ttools::SaveLog(LogSettings().path, line, false).
// The file is opened without following a symbolic link and only when it is a regular file of this
// account or root (fs.h AppendToOwnFile): a line that cannot be written so goes to stderr instead
// (the journal under systemd), the first of a run of them after a line saying why.
void Log(std::string_view line);

// `text` as one log line: control characters (C0, DEL and the C1 range U+0080..U+009F) and the
// line and paragraph separators U+2028 and U+2029 become \n, \r, \t or the JSON escape \uXXXX
// (upper-case hex, as the JSON writer writes them), so text from outside (file names, command
// lines, server answers) can neither break the line nor forge one; everything else, backslashes
// included, is unchanged. A JSON text the sensor wrote holds none of them raw, so it is logged
// exactly as written (an upload's batch as it was posted). The log writer applies it to every
// line.
std::string EscapeLogLine(std::string_view text);

}  // namespace oskel
