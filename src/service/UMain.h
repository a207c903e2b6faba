// The service: owns the store connection, creates the shared objects at start, and runs the tick.
// It does not know whether a service control manager or a terminal started it; the entry
// (src/app) drives ServiceStart, the timer and the stop.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "service/URestAPI.h"
#include "service/clock.h"
#include "service/settings.h"
#include "service/upload.h"
#include "service/upload_schedule.h"
#include "service/uploader.h"
#include "store/UDatabase.h"
#include "store/UThread.h"

class Ttools;
class TComputer;
class TProcess;
class TCBFile;
class TRegistry;

// What one tick did, for the terminal status line and for tests.
struct TTickReport {
  int tag = 0;
  bool enrich_started = false;
  bool upload_due = false;  // the upload's turn: its schedule, a backlog or a retry
  bool upload_ran = false;  // ... and both realIP and realMAC were known
  TUploadResult upload;
};

class TOskel_Travune {
 public:
  TOskel_Travune(TServiceSettings settings, std::shared_ptr<oskel::TClock> clock);
  // Waits for a running pass, stops the filters (their sources hand on or count what they took
  // from the kernel), closes the store. After a start, logs "stopped: N events stored since start,
  // N lost by the store, N lost by the kernel sources, N dropped for the store's cap", with the
  // sources' final counts.
  ~TOskel_Travune();

  // Cuts short what the service is doing, from any thread (the stop signal's), so that the
  // destructor has nothing long to wait for: a post in progress is abandoned at once (its rows go
  // back to the store unsent, offered again at the next start), every file read in progress ends
  // before its next chunk and later ones fail at once (tools/file_reads.h), and a running pass
  // ends, leaving the rows it was describing pending.
  void Stop();

  // Opens (or creates) the database. The store works from here on, before ServiceStart.
  oskel::Status Open(TConfigDefaults defaults);

  // Creates mtools, mComputer, mProcess, mFile, mRegistry, mDatabase in this order, starts the
  // process, registry and file filters, then gathers the host inventory (skipped when
  // `with_inventory` is false: a replay needs no host facts). Errors end it quietly. The rows of
  // an unanswered post are offered again only when `owns_journal` (the store's lock is held: a
  // replay beside a running sensor leaves that sensor's journal alone).
  void ServiceStart(bool with_inventory = true, bool owns_journal = true);

  // One tick: Tag := (Tag+1) mod 1440; an even Tag starts an enrichment pass (after a 1 s pause);
  // the upload runs, once the host's IP and MAC are known, every fourth tick, the first on one of
  // ticks 4 to 7 drawn at start (TClock::RandomFraction; ticks whose Tag is a multiple of 4 when
  // it draws 0), and on every tick while the last upload left a backlog behind (its budget or its
  // batch count ran out) or a failed upload's wait is over; after Stop() neither (and the pause
  // ends). Never throws: an error
  // is logged as "error in time: ..." and the next tick runs as usual.
  void Timer1Timer();

  int Tag = 0;
  const TTickReport& LastTick() const { return last_tick_; }

  TDatabase& Store() { return *FDQuery1; }
  TMyThread& Worker() { return worker_; }
  TComputer* Computer() { return computer_.get(); }
  const TServiceSettings& Settings() const { return settings_; }
  // Replaces the collector transport (tests inject faults through it).
  void SetRestAPI(std::unique_ptr<TRestAPI> rest);
  TUploader* Uploader() { return uploader_.get(); }

  // The running sensor's state for `oskel status` (another process): a few "key: value" lines,
  // rewritten after every upload tick next to the database (StatusFilePath).
  std::string StatusText();
  static std::string StatusFilePath(const std::string& db) { return db + "-status"; }

 private:
  void RunTick();
  // Events the kernel sources lost since start (their queues overflowed, or they dropped them).
  uint64_t KernelLost() const;

  TServiceSettings settings_;
  std::shared_ptr<oskel::TClock> clock_;
  std::unique_ptr<TStoreConnection> FDConnection1;
  std::unique_ptr<TDatabase> FDQuery1;
  std::unique_ptr<TRestAPI> rest_;
  std::unique_ptr<TUploader> uploader_;
  void MakeUploader();
  // Reads upload_token_file again into the transport; a file gone bad keeps the last token.
  void RefreshToken();
  std::string token_error_;  // the last reason the token file could not be read, said once
  TUploadSchedule schedule_{0};  // drawn in the constructor
  std::optional<oskel::SteadyPoint> content_checked_;  // the store's last content check
  TMyThread worker_;
  TTickReport last_tick_;
  std::atomic<long long> capped_{0};  // unsent rows the retention dropped for the cap
  bool started_ = false;
  std::atomic<bool> stopping_{false};  // Stop() was called: no new pass, no new upload

  std::unique_ptr<Ttools> tools_;
  std::unique_ptr<TComputer> computer_;
  std::unique_ptr<TProcess> process_;
  std::unique_ptr<TCBFile> file_;
  std::unique_ptr<TRegistry> registry_;
};

// The one service object.
extern TOskel_Travune* Oskel_Travune;
