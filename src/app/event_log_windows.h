// The service's entries in the Windows Application event log, under the source Oskel_Travune.
#pragma once

#include <string>

#include "app/commands.h"
#include "tools/status.h"

namespace oskel::app {

// The event id of every entry.
inline constexpr unsigned long kEventId = 1;
// The longest text one entry takes, in UTF-16 units; a longer one is cut, with "..." at its end.
inline constexpr size_t kEventTextMax = 31000;

// Writes `text` as one entry of `kind`. An error when the source cannot be opened or the entry not
// written (the service has nowhere else to say it: callers drop it).
Status AddServiceEvent(TEventKind kind, const std::string& text);

}  // namespace oskel::app
