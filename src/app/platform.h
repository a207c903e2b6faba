// What the entry needs from the OS: stop signals, the service registration, the terminal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/data_paths.h"
#include "service/settings.h"
#include "store/UDatabase.h"
#include "tools/status.h"

namespace oskel::app {

// Sets what the signals that end a write (SIGPIPE, SIGXFSZ on Linux) do: ignored, so the write
// fails and says why; and (Linux) caps malloc's arenas at two. Called by every command before its
// first thread; TStopHandler calls it.
void PrepareProcess();

// While it lives, the first stop signal (SIGINT, SIGTERM or SIGXCPU; on Linux SIGHUP only writes
// a line to the log, opened afresh by its name as every line is, and SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT and the real-time signals are ignored with a line; on Windows Ctrl+C, Ctrl+Break or the
// console's close, logoff and shutdown events) runs `on_stop` once, on a thread other than the
// constructing one. Construct it before any other thread starts: on Linux it blocks the signals in
// the calling thread, and the threads started later inherit that. The destructor returns only when
// no call of `on_stop` runs and none can start, so what `on_stop` reaches may be destroyed right
// after it: declare the handler after the objects it stops. Signals that arrive after the
// destructor stay blocked (Linux) or end the process (Windows).
class TStopHandler {
 public:
  explicit TStopHandler(std::function<void()> on_stop);
  ~TStopHandler();
  TStopHandler(const TStopHandler&) = delete;
  TStopHandler& operator=(const TStopHandler&) = delete;

 private:
  struct TState;  // per platform
  std::unique_ptr<TState> state_;
};

// Registers the service with the platform's service manager (Linux: a systemd unit
// Oskel_Travune.service running `<this program> run --config <config>` when a config is given;
// Windows: the service Oskel_Travune, "Travune", own process, automatic start, running
// `"<this program>" --config "<config>"`). UninstallService stops a running service first.
Status InstallService(const std::string& config_path);
Status UninstallService();

bool StdoutIsTerminal();
// The log's echo (TLogSettings::echo) to the systemd journal when this process runs as a systemd
// service whose stderr is the journal (Linux); empty otherwise.
std::function<void(std::string_view)> JournalEcho();
// The Config defaults a new database gets on this platform.
TConfigDefaults PlatformConfigDefaults();
// Where the db and log left at their defaults go when the defaults cannot be used
// (data_paths.h): Windows: %ProgramData%\Oskel\data.db and log.txt; Linux: none.
RFallbackPaths FallbackDataPaths();
// The absolute path of this program.
std::string SelfPath();

// The program's arguments, its name first, as UTF-8 (Windows: read from the wide command line,
// since argv holds them in the ANSI code page).
std::vector<std::string> ProgramArguments(int argc, char** argv);
// `oskel` with no command. Windows: the service under the service control manager. Linux: the
// sensor in the foreground, as `oskel run`.
int RunWithoutCommand(const TServiceSettings& settings);

}  // namespace oskel::app
