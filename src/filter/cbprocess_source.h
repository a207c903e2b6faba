// What a process source (platform or scripted) sees of TcbfCBProcess: the facts it observes, in
// the order the system reported them, handed to the component's state, which keeps the image
// memory, matches the rules, drops the sensor's own requests and raises the events. Not for the
// monitors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter/cbprocess.h"
#include "tools/executed_file.h"

enum class TProcessEventKind { Creation, Termination };

// One event as the handlers get it.
struct RProcessEvent {
  TProcessEventKind Kind = TProcessEventKind::Creation;
  uint32_t ProcessId = 0;
  uint32_t ParentProcessId = 0;
  uint32_t CreatingProcessId = 0;
  uint32_t CreatingThreadId = 0;
  uint32_t OriginatorProcessId = 0;
  std::string ImageFileName;
  bool FileOpenNameAvailable = false;
  std::string CommandLine;
  bool UserKnown = false;  // UserId holds the process's real uid when the event happened
  uint32_t UserId = 0;
  bool FileKnown = false;  // File: the file the image's exec ran
  oskel::RExecutedFile File;
  std::string CreatorImage;  // a creation's: the creating process's image when it was created
};

// What a source read about a process when the system reported that it started an image.
struct RExecFacts {
  uint32_t ProcessId = 0;
  bool ParentKnown = false;  // ParentProcessId was read
  uint32_t ParentProcessId = 0;
  bool CreatorKnown = false;  // the source names the creator itself (else: the fork it saw)
  uint32_t CreatingProcessId = 0;
  uint32_t CreatingThreadId = 0;
  bool ImageKnown = false;  // ImageFileName was read
  std::string ImageFileName;
  std::string CommandLine;
  uint32_t OriginatorProcessId = 0;  // 0: the creating process
  // The real uid as the source read it. The uid the kit tracked in the system's order (from the
  // fork and the uid changes since) wins: a read after the event may see a later change.
  bool UserKnown = false;
  uint32_t UserId = 0;
  // The file the exec ran, as the kernel identified it (see tools/executed_file.h).
  bool FileKnown = false;
  oskel::RExecutedFile File;
};

// A process found alive by a scan of the system.
struct RLiveProcess {
  uint32_t ProcessId = 0;
  uint32_t ParentProcessId = 0;
  std::string ImageFileName;
  bool UserKnown = false;  // UserId: its real uid
  uint32_t UserId = 0;
};

// The last element of a path: the text after its last '/' or '\'.
std::string_view ProcessImageName(std::string_view image_path);
// Whether one rule name matches an image path (see "Rules" in filter/cbprocess.h).
bool ProcessRuleMatches(std::string_view rule, std::string_view image_path);

// A running platform source. Destroying it stops it: when the destructor returns, no thread of the
// source runs and none will call the component again.
class TProcessSource {
 public:
  virtual ~TProcessSource() = default;
  // Stops it as the destructor does, first handing on (or counting in Lost and Dropped) what it
  // took from the system; Stats stays readable, with the final counts. Called once, before the
  // component becomes inactive, so what is handed on still reaches the handlers.
  virtual void Stop() {}
  // Received, Lost, Dropped and Queued; the state adds the rest.
  virtual RProcessSourceStats Stats() const = 0;
  // One line: which system facility feeds the component (and, for a fallback, why).
  virtual std::string Describe() const = 0;
};

struct TcbfCBProcess::TState {
  explicit TState(TcbfCBProcess* component) : owner(component) {}

  // --- facts from the sources, in the order the system reported them ---
  // A process alive when the source started: remembered unless already known.
  void Seen(const RLiveProcess& p);
  // After lost events: forget the processes not in `alive`, learn those missing.
  void Resync(const std::vector<RLiveProcess>& alive);
  // A process (not a thread) created `child` by forking: the child runs its parent's image.
  void Forked(uint32_t parent_pid, uint32_t parent_tid, uint32_t child_pid);
  // Process `pid` now runs with real uid `uid` (setuid and its kin); unknown processes are left
  // unknown.
  void UserChanged(uint32_t pid, uint32_t uid);
  // A process started an image. true, with the event in `ev`, when it is to be reported.
  bool Executed(const RExecFacts& facts, RProcessEvent* ev);
  // A process ended; the kit forgets it. `fallback_image` names its image when the kit knows
  // none. true, with the event in `ev`, when it is to be reported.
  bool Exited(uint32_t pid, const std::string& fallback_image, uint32_t originator,
              RProcessEvent* ev);

  // Calls the event's handler on the calling thread. false when none ran (the component is not
  // active or has no handler for it). Throws ECBFilter naming the event when the handler threw.
  bool Raise(const RProcessEvent& ev);
  // True on a thread that runs a handler of this component now.
  bool InHandler() const;
  // GetProcessName: the image of the event handled on this thread when `pid` is its process,
  // else the remembered image of a live process; "".
  std::string ImageOf(uint32_t pid) const;
  // GetOriginatorProcessId: the originator of the event handled on this thread; 0.
  uint32_t OriginatorOf() const;
  // GetProcessUserId: as ImageOf, for the real uid. false when the kit knows none.
  bool UserOf(uint32_t pid, uint32_t* uid) const;
  // GetProcessImageFile: as ImageOf, for the file the exec ran. false when the kit knows none.
  bool FileOf(uint32_t pid, oskel::RExecutedFile* file) const;

  struct RTracked {
    std::string image;
    uint32_t creating_pid = 0;
    uint32_t creating_tid = 0;
    bool included = false;  // a matching rule with IncludeChildren covers it
    bool user_known = false;
    uint32_t uid = 0;  // real uid, in the system's order of events
    bool file_known = false;
    oskel::RExecutedFile file;  // the file its last exec ran
    // The creating process's image when it forked this one ("" when the kit saw no fork): the
    // creator may end before this process's creation is handled.
    std::string creator_image;
  };

  TcbfCBProcess* const owner;
  mutable std::mutex mu;  // guards every member below
  std::condition_variable idle;
  bool initialized = false;
  bool active = false;
  bool filter_own = false;  // FilterOwnRequests
  uint32_t own_pid = 0;     // the sensor's process, taken when the filter starts
  TKitBackend backend = TKitBackend::Platform;
  int in_flight = 0;
  std::vector<RProcessFilterRule> rules;
  std::unordered_map<uint32_t, RTracked> processes;
  uint64_t delivered = 0, handler_errors = 0, image_missed = 0;
  std::unique_ptr<TProcessSource> source;
  RProcessSourceStats stopped_stats;  // the last source's final counts, once it stopped

 private:
  // 0: no rule matches; 1: a rule matches; 2: a rule with IncludeChildren matches.
  int Match(std::string_view image) const;                // mu held
  bool IsOwn(uint32_t pid, uint32_t creating_pid) const;  // mu held
};

// The platform's process source, started: events flow once it returns. Throws ECBFilter when the
// platform has none or it cannot start. `state` outlives the source.
std::unique_ptr<TProcessSource> StartPlatformProcessSource(
    const std::shared_ptr<TcbfCBProcess::TState>& state, int32_t timeout_ms);

// The scripted source: registers the process event names with the script feed, and removes them.
void StartScriptedProcessSource(const std::shared_ptr<TcbfCBProcess::TState>& state);
void StopScriptedProcessSource(const TcbfCBProcess::TState* state);
