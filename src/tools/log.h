// The diagnostic log: where the sensor's own errors and progress lines go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tools/status.h"

namespace oskel {

struct TLogSettings {
  std::string path;                      // the log file; "" disables logging
  std::uint64_t max_bytes = 16u << 20;   // rotate when a line would take the file past this
  int keep = 3;                          // rotated files kept: path.1 (newest) .. path.<keep>
  // When set, also gets every line written to `path` (as UTF-8, without line break), in the
  // file's order: the journal under systemd. Called under the log's lock; must not log.
  std::function<void(std::string_view)> echo;
  // When set, the log's own failures go here instead of stderr (a service has none: the Windows
  // service passes the Application event log): called once when lines start to fail
  // (`failing` true: the path, why, and that line) and once when a line is written again
  // (`failing` false: the lines missed meanwhile, as many as kMissedBytes holds, and how many
  // more there were), never once a line. Called under the log's lock; must not log.
  std::function<void(bool failing, std::string_view text)> report_state;
};

// The most text of missed lines one report_state call carries (an event log entry holds about
// 31,000 characters).
inline constexpr std::size_t kMissedBytes = 24 * 1024;

// Sets the process-wide log settings. Call before the threads that log start.
void ConfigureLog(const TLogSettings& settings);
const TLogSettings& LogSettings();

// Makes sure the configured log can be written (its folder made, the file created), writing
// nothing. A failure is returned; with report_state set it also starts the failing state, as a
// line that could not be written does.
Status CheckLogWritable();
// At the end of a run: when the log is failing, passes the lines it missed to report_state (the
// end of that failing state), so they are not lost with the process.
void FinishLog();

// One line to the configured log: Ttools::SaveLog(LogSettings().path, line, false).
// The file is opened without following a symbolic link and only when it is a regular file of this
// account or root (fs.h AppendToOwnFile): a line that cannot be written so goes to stderr instead
// (the journal under systemd), the first of a run of them after a line saying why.
void Log(std::string_view line);
// `head` followed by `text` as one line, as Log(head + text) writes it, without the copy that
// joining them makes (a batch line is half a megabyte).
void Log(std::string_view head, std::string_view text);

// `text` as one log line: control characters (C0, DEL and the C1 range U+0080..U+009F) and the
// line and paragraph separators U+2028 and U+2029 become \n, \r, \t or the JSON escape \uXXXX
// (upper-case hex, as the JSON writer writes them), so text from outside (file names, command
// lines, server answers) can neither break the line nor forge one; everything else, backslashes
// included, is unchanged. A JSON text the sensor wrote holds none of them raw, so it is logged
// exactly as written (an upload's batch as it was posted). The log writer applies it to every
// line.
std::string EscapeLogLine(std::string_view text);

}  // namespace oskel
