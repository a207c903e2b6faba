// The filter kit: our own component with the calls the three monitors use (TcbfCBMonitor for files,
// TcbfCBProcess for processes, TcbfCBRegistry for the registry). Every component reports a failed
// operation by throwing ECBFilter with the kit's error text.
//
// Backends. A component picks its backend when StartFilter runs: the platform's real source, or
// the scripted one (events fed from a script: filter/scripted/script_feed.h). The monitors cannot
// tell which backend feeds them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class ECBFilter : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TKitBackend { Platform, Scripted };

// The backend that components started after this call use. Process-wide; default Platform.
void SetKitBackend(TKitBackend backend);
TKitBackend KitBackend();

// Paths of the sensor's own files (database and its journals, the log). The file sources never
// report operations on them, so the sensor does not feed on its own writes.
void SetKitOwnFiles(std::vector<std::string> paths);
std::vector<std::string> KitOwnFiles();

// The id of the sensor's own process (defined with the platform's process source).
uint32_t KitCurrentProcessId();

// Why the platform sources of the process and file components could not start, one line each,
// gathered since the last call. Their monitors carry on without them and say nothing, so the
// entry reports these (a missing right, no such source in this build). The registry monitor
// reports its own failure.
std::vector<std::string> TakeKitStartFailures();
// For the components, inside the catch block of a failed start: notes the exception's text.
void NoteKitStartFailure();
// Notes `message`: a source that started with a part missing says which.
void NoteKitStartFailure(std::string message);

// Equal texts, ASCII letter case ignored (masks, rule names, drive paths).
bool KitSameTextIgnoringCase(std::string_view a, std::string_view b);
