// When the tick uploads, for a fleet that posts to one collector: every fourth tick, the first on
// one of ticks 4 to 7 drawn at start, so that sensors started together do not post together;
// and on every tick while the last upload left a backlog behind or a failed upload's wait is over.
#pragma once

#include "service/uploader.h"

class TUploadSchedule {
 public:
  // `random_fraction` in [0, 1) (TClock::RandomFraction) draws the phase: the scheduled ticks are
  // those whose Tag % 4 is it; 0 keeps the ticks whose Tag is a multiple of 4.
  explicit TUploadSchedule(double random_fraction)
      : phase_(static_cast<int>(random_fraction * 4) % 4) {}

  // Whether the tick numbered `tag` uploads; call once a tick. `retry_due`: TUploader::RetryDue.
  bool Due(int tag, bool retry_due) {
    if (ticks_run_ < 4) ++ticks_run_;
    // A drawn phase other than 0 would put its first tick before tick 4 (and the first pass).
    const bool scheduled = tag % 4 == phase_ && (phase_ == 0 || ticks_run_ >= 4);
    return scheduled || behind_ || retry_due;
  }
  // What the due tick's upload did (a default result when it could not run).
  void Ran(const TUploadResult& result) { behind_ = result.behind; }

 private:
  int phase_;            // Tag % 4 of the scheduled uploads
  int ticks_run_ = 0;    // ticks since start, counted up to 4: no scheduled upload before
  bool behind_ = false;  // the last upload left a backlog: the next tick goes on
};
