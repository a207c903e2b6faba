// The console of `oskel run`: one status line per upload tick, saying what arrived where.
#include <gtest/gtest.h>

#include "app/tick_line.h"

namespace {

// posted follows picked > 0, so a tick that picked nothing posted nothing.
TTickReport Upload(bool ran, bool ok, int picked, int sent, const std::string& error = "") {
  TTickReport t;
  t.tag = 4;
  t.upload_ran = ran;
  t.upload.picked = picked;
  t.upload.sent = sent;
  t.upload.posted = picked > 0;
  t.upload.ok = ok;
  t.upload.error = error;
  return t;
}

TEST(OskelStatusLine, SaysWhatWasStoredCompletedDeliveredAndWhatWaits) {
  // The expected lines follow from the differences against this start. Delivered is the change in
  // sent. Completed is the change in complete plus delivered, e.g. 0-3+5 = 2. Stored is the change
  // in pending plus completed, e.g. 1-2+6 = 5. Waiting is pending plus complete now.
  const TStoreCounts start{2, 3, 10};  // pending, complete, sent
  struct Case {
    const char* what;
    TStoreCounts now;
    TTickReport tick;
    std::string line;
  } cases[] = {
      {"first events, all delivered", {0, 0, 15}, Upload(true, true, 5, 5),
       "12:00:04  since the last line: 0 stored, 2 completed, 5 delivered; 0 waiting "
       "(0 to complete, 0 to send)  upload: 5 sent"},
      {"new events still pending", {6, 3, 10}, Upload(true, true, 0, 0),
       "12:00:04  since the last line: 4 stored, 0 completed, 0 delivered; 9 waiting "
       "(6 to complete, 3 to send)  upload: 0 sent"},
      {"collector down", {1, 9, 10}, Upload(true, false, 9, 0, "Couldn't connect to server"),
       "12:00:04  since the last line: 5 stored, 6 completed, 0 delivered; 10 waiting "
       "(1 to complete, 9 to send)  upload: failed (Couldn't connect to server), 9 events kept "
       "for the next upload"},
      {"no addresses yet", {2, 4, 10}, Upload(false, true, 0, 0),
       "12:00:04  since the last line: 1 stored, 1 completed, 0 delivered; 6 waiting "
       "(2 to complete, 4 to send)  upload: waiting for the host's IP and MAC address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oskel::app::FormatTickLine("12:00:04", &c.now, start, "", c.tick), c.line) << c.what;
  }
  // With no counts (a null pointer) the line carries the read error in place of all counts, but
  // still reports the upload.
  EXPECT_EQ(oskel::app::FormatTickLine("12:00:04", nullptr, start, "database is locked",
                                       Upload(true, true, 1, 1)),
            "12:00:04  event counts unreadable (database is locked)  upload: 1 sent");
}

}  // namespace
