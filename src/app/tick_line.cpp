/*
 * Builds one console line from two store snapshots and the tick's upload report; the counts are
 * differences between `now` and `previous`, so the caller keeps the previous snapshot from one
 * line to the next.
 */
#include "app/tick_line.h"

namespace oskel::app {

namespace {

// Stored counts rows in every state, Completed every state past pending; e.g. pending 2→1 and
// complete 0→1 give 0 stored and 1 completed.
int64_t Stored(const TStoreCounts& c) { return c.pending + c.complete + c.sent + c.set_aside; }
int64_t Completed(const TStoreCounts& c) { return c.complete + c.sent + c.set_aside; }

}  // namespace

std::string FormatTickLine(const std::string& clock, const TStoreCounts* now,
                           const TStoreCounts& previous, const std::string& counts_error,
                           const TTickReport& tick) {
  std::string line = clock + "  ";
  if (now != nullptr) {
    const TStoreCounts& c = *now;
    line += "since the last line: " + std::to_string(Stored(c) - Stored(previous)) + " stored, " +
            std::to_string(Completed(c) - Completed(previous)) + " completed, " +
            std::to_string(c.sent - previous.sent) + " delivered; " +
            std::to_string(c.pending + c.complete) + " waiting (" + std::to_string(c.pending) +
            " to complete, " + std::to_string(c.complete) + " to send)";
  } else {
    line += "event counts unreadable (" + counts_error + ")";
  }
  if (!tick.upload_ran) {
    line += "  upload: waiting for the host's IP and MAC address";
  } else if (!tick.upload.ok) {
    // picked minus sent is the number of rows this upload took but did not deliver.
    line += "  upload: failed (" + tick.upload.error + "), " +
            std::to_string(tick.upload.picked - tick.upload.sent) +
            " events kept for the next upload";
  } else {
    line += "  upload: " + std::to_string(tick.upload.sent) + " sent";
  }
  return line;
}

}  // namespace oskel::app
