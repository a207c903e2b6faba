// The commands of the oskel program. Each returns the process exit code and writes any failure as
// one line on stderr ("oskel: ...").
#pragma once

#include <functional>
#include <string>

#include "service/settings.h"

namespace oskel::app {

class TRunLoop;

// The service in the foreground until SIGINT/SIGTERM.
int RunSensor(const TServiceSettings& settings);
// The sensor's life from start to stop, the same in the console and under the service control
// manager: prepares the log, opens the store, runs ServiceStart, calls `started`, ticks on `loop`
// until loop.Stop(), then ends the service object (filters stopped, database closed). `terminal`
// adds a status line on stdout every fourth tick. A failure before `started` returns non-zero
// after one line on stderr (and in the log once the log is writable).
int RunSensorLoop(const TServiceSettings& settings, TRunLoop& loop,
                  const std::function<void()>& started, bool terminal);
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

// Prepares the log (folder, settings) and checks it can be written. false after one line on stderr.
bool PrepareLog(const TServiceSettings& settings);

}  // namespace oskel::app
