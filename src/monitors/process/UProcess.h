// The process monitor: process creations and terminations as complete events.
//
// The monitor owns the kit's process component (cbfProcess). Which kinds it records is read once,
// at construction, from Config ("Process", "Create") and ("Process", "Terminate"): 1 records the
// kind for the fixed program names ("cmd.exe", ".exe", ".dll", ".bat", ".lnk", "rar.exe"), 2 for
// every process ("*.*"), any other value (0 when the row is missing) not at all: its handler is
// not attached. The rules are shared by both kinds.
//
// Threads: the handlers run on the kit's threads, possibly several at once; each keeps its data
// in locals and shares only the store (whose operations never interleave) and the facts, which
// accept concurrent calls. config_create and config_terminate are written by the constructor only.
//
// Errors: an error in a handler drops that event silently (no row, no log line); an error during
// construction or startfilter ends it quietly, keeping what was done before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filter/cbprocess.h"

class TDatabase;
class TProcessFacts;
struct RProcessFields;

class TProcess {
 public:
  // Reads the Process settings from Config through `store` and attaches the handlers; the facts
  // come from Ttools.
  explicit TProcess(TDatabase& store);
  // The same with the given facts (tests).
  TProcess(TDatabase& store, std::shared_ptr<TProcessFacts> facts);
  // Stops the kit's component first: once the monitor is gone no handler runs.
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // Configures ("FilterOwnRequests=true"), initialises and starts the kit's component (timeout
  // 5000 ms), then registers the rules the settings ask for. Failures end it quietly.
  void startfilter();

  // One "Create Process" row: command line, image, hashes, parent, host, user, signer. The image
  // is the one the kit captured at the exec (the system's answer only when the kit has none), and
  // its hashes are those of the file that exec ran, or the "no file" values when that file can no
  // longer be reached; the parent's image is the kit's memory of the creator at the creation.
  void ProcessCreationEventHandler(TcbfCBProcess* Sender, uint32_t ProcessId,
                                   uint32_t ParentProcessId, uint32_t CreatingProcessId,
                                   uint32_t CreatingThreadId, const std::string& ProcessName,
                                   const std::string& ImageFileName, bool FileOpenNameAvailable,
                                   const std::string& CommandLine, int32_t& ResultCode);
  // One "Terminate Process" row for the image the kit remembers of the process.
  void ProcessTerminationEventHandler(TcbfCBProcess* Sender, uint32_t ProcessId,
                                      const std::string& ProcessName, int32_t& ResultCode);

  std::unique_ptr<TcbfCBProcess> cbfProcess;
  // The Filter values read at construction (0 when the row is missing or construction failed).
  int32_t config_create = 0;
  int32_t config_terminate = 0;

 private:
  // The system's image path of a live process; "" where it cannot be read (never throws).
  std::string PathOrNothing(uint32_t pid);
  // exe, folder, hashes and pid of `pid` running `image_path`; an image that cannot be read gets
  // the digests' failure values.
  void DescribeImage(uint32_t pid, const std::string& image_path, RProcessFields* f);
  // The host names, integrity, user and signer of both event kinds, in the events' order. The user
  // is the one the kit captured with the event, else the system's answer about the live process.
  void DescribeIdentity(uint32_t pid, const std::string& image_path, RProcessFields* f);
  void Save(const char* action, const char* name, const std::string& fields);

  TDatabase& store_;
  std::shared_ptr<TProcessFacts> facts_;
};

extern TProcess* mProcess;
