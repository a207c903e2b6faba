// The console's status line, one per upload tick of `oskel run` on a terminal.
#pragma once

#include <string>

#include "service/UMain.h"

namespace oskel::app {

// "<clock>  since the last line: S stored, C completed, D delivered; W waiting (P to complete,
// R to send)  upload: ..." where S, C and D are what the store gained between `previous` and
// `now` (rows, rows completed, rows the collector accepted) and W the rows not yet delivered.
// `now` null: the counts could not be read, `counts_error` says why. The upload part says what
// `tick`'s upload did: the rows sent, the rows kept after a failed post, or that it waits for the
// host's addresses.
std::string FormatTickLine(const std::string& clock, const TStoreCounts* now,
                           const TStoreCounts& previous, const std::string& counts_error,
                           const TTickReport& tick);

}  // namespace oskel::app
