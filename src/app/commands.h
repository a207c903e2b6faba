// The commands of the oskel program. Each returns the process exit code and writes any failure as
// one line on stderr ("oskel: ...").
#pragma once

#include <functional>
#include <string>

#include "service/settings.h"

namespace oskel::app {

class TRunLoop;

// Where a sensor without a console says what its operator must see (the Windows service: the
// Application event log); one call is one entry.
enum class TEventKind { kInformation, kWarning, kError };
using TEventSink = std::function<void(TEventKind, const std::string&)>;

// The service in the foreground until SIGINT/SIGTERM.
int RunSensor(const TServiceSettings& settings);
// The sensor's life from start to stop, the same in the console and under the service control
// manager: prepares the log, opens the store, runs ServiceStart, calls `started`, ticks on `loop`
// until loop.Stop(), then ends the service object (filters stopped, database closed). `terminal`
// adds a status line on stdout every fourth tick. A failure before `started` returns non-zero
// after one line on stderr (and in the log once the log is writable).
// Db and log left at their defaults move to the platform's fallback folder where the defaults'
// folders cannot be made (data_paths.h), said in the log, on the console and in one `events`
// entry. With `events` (the service) a log that cannot be written never stops the sensor: its
// failures go to `events`, once when lines start to fail and once when they are written again;
// a store that cannot be opened is an error entry there too.
int RunSensorLoop(const TServiceSettings& settings, TRunLoop& loop,
                  const std::function<void()>& started, bool terminal,
                  const TEventSink& events = {});
// Creates the database with its tables and default Config (an existing one is left as it is).
int InitDatabase(const TServiceSettings& settings);
// Counts of pending, complete, sent and set-aside events, the Config table, the last upload, the
// host record. The text status; with `json`, one line of JSON (status_json.h) and the health as the
// exit code: 0 healthy, 1 degraded, 2 not running.
int ShowStatus(const TServiceSettings& settings, bool json = false);
// Feeds a script of kit events through the real monitors into the database.
int ReplayScript(const TServiceSettings& settings, const std::string& script);
int InstallCommand(bool silent, const std::string& config_path);
int UninstallCommand(bool silent);

// Prepares the log (folder, settings) and checks it can be written. false after one line on stderr;
// with `events`, its failures go there (tools/log.h report_state) and it is never false.
bool PrepareLog(const TServiceSettings& settings, const TEventSink& events = {});

// What /INSTALL prints: the database and the log the service will use with `settings`, one line
// each, with the reason where a default moves to the fallback folder.
std::string DescribeServicePaths(TServiceSettings settings);

}  // namespace oskel::app
