// The upload step of the timer: complete, unsent events to the collector, at least once.
#pragma once

#include <string>

#include "inventory/UComputer.h"
#include "service/URestAPI.h"
#include "service/clock.h"
#include "store/UDatabase.h"

struct TUploadResult {
  int picked = 0;      // rows handed out by GetNewLogs
  int sent = 0;        // rows the collector accepted
  bool posted = false; // a request was made
  bool ok = true;      // false when a post failed (its rows were handed back)
  std::string error;
};

// Runs up to `batches` batches (GetNewLogs, build, log "parameter_event: ...", post); stops after
// an empty batch or a failed post, whose rows are released for the next step.
TUploadResult RunUploadStep(TDatabase& db, const TComInfo& host, TRestAPI& rest,
                            const std::string& collector_url, oskel::TClock& clock, int batches);
