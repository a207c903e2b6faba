// TcbfCBProcess: the kit's process component. It reports the creation and the termination of the
// processes its rules name. It only observes: no process waits for a handler.
//
// Life: construct, assign the On... handlers, Config, Initialize, StartFilter, then add rules with
// AddFilteredProcessByName (before or after the start; no rule means no event). StopFilter, or the
// destructor, ends delivery: when it returns no handler of this component runs or will run, and
// the events still queued are discarded. Handlers must be assigned before StartFilter and left
// alone while the component is active.
//
// Failures: every call reports a failure by throwing ECBFilter with one readable line.
//
// Threads: the platform source reads the kernel on a thread of its own and calls the handlers on
// a few dispatcher threads of its own, never on the caller's. All events of one process id are
// handled on the same dispatcher thread, in the order the system reported them (a creation before
// the termination); events of different processes may be handled at the same time on different
// threads, so handlers must accept concurrent calls. The scripted backend calls the handlers on
// the thread that feeds the line, before the feed returns. A handler must not call StopFilter nor
// destroy the component (StopFilter throws ECBFilter when it does). A handler that throws loses
// its event and nothing else: the platform source counts it (RProcessSourceStats::HandlerErrors),
// the scripted feed reports it as the line's error.
//
// What a handler may keep: the texts are valid during the call only; copy them to keep them.
// ResultCode comes in as 0 and what the handler leaves in it is ignored.
//
// Parameters of OnProcessCreation: ProcessId is the new process. ParentProcessId is its parent as
// the system records it when the image starts (PPid). CreatingProcessId/CreatingThreadId are the
// process and thread that created it (on Linux: that forked it); when the kit did not see the
// creation, they are the parent. ImageFileName is the full path of the image the process started,
// read at once when the system reported it; FileOpenNameAvailable is false, and ImageFileName
// "", when the process had already gone by then. ProcessName is the last element of
// ImageFileName. CommandLine is the process's arguments joined by single spaces, "" when the
// process had gone; on Linux an argument holding blanks, quotes or control characters is in POSIX
// shell single quotes, and a list cut by the capture limit ends with " [cut at N bytes]"
// (oskel::procfs::JoinCommandLine). Linux reports an exec as a creation: a process that runs a
// second image is created again under the same id.
//
// GetProcessName(pid): inside a termination handler, for the terminating process, the image path
// it ran, although the process is gone; otherwise the image path the kit remembers of a live
// process (learnt from its creation, from its parent at fork, or from /proc when the filter
// started); "" when the kit knows none. Inside a creation handler, for the creating process, the
// image the creator ran when it created the process (it may have ended since). The kit forgets a
// process once its termination has been handled.
//
// GetProcessUserId(pid, uid): as GetProcessName, for the process's real uid: the uid it ran with
// when it started its image (for a creation) or when it ended (for a termination), tracked from
// the fork and the uid changes the system reported, so it is known although the process is gone.
// false when the kit knows none (the Windows source captures no user: ask the system instead).
//
// GetProcessImageFile(pid, file): as GetProcessName, for the identity of the file the process's
// image was started from, captured by the system at the exec (tools/executed_file.h), so that a
// path or a descriptor read later can be checked to reach that same file version. false when the
// kit knows none (Windows; the scripted backend; a Linux process whose file could not be read).
//
// GetOriginatorProcessId: inside a handler of this component on the calling thread, the process
// that caused the event: the creating process for a creation, the process itself for a
// termination (the scripted backend may name another with OriginatorProcessId); 0 elsewhere.
//
// Rules (AddFilteredProcessByName), matched against the image's file name (its last path element),
// letter case ignored: a name with '*' or '?' is a mask (filter/mask.h: "*.*" matches every
// process, also one whose image is unknown); a name that starts with '.' matches names ending so
// (".exe" matches "setup.exe"); any other name must equal the file name (or the whole image path).
// IncludeChildren: the processes created by a matching process, and theirs, match too. A
// termination is reported when the process's remembered image matches.
//
// Own requests: the sensor's own process, and the processes it creates, are not reported unless
// Config("FilterOwnRequests=true") asks for them.
//
// Backends, picked by StartFilter from KitBackend():
// - Platform: Linux: the eBPF source (filter/linux/process_bpf.h), which captures image, command
//   line and user in the kernel; where the kernel or this build refuses it, or the environment
//   variable OSKEL_PROCESS_SOURCE is "proc-connector", the netlink proc connector
//   (filter/linux/proc_connector.h). Both need root. SourceDescription names the one in use and
//   the reason for a fallback.
//   Windows: a real-time ETW session on Microsoft-Windows-Kernel-Process
//   (filter/windows/etw_process_source.cpp); needs administrator rights. Under wine, which has no
//   real-time sessions, StartFilter throws ECBFilter and the component stays inactive.
// - Scripted: events come from script lines (filter/scripted/script_feed.h), one JSON object per
//   line, going through the same rules, own-request test and image memory as the platform's:
//     {"event":"ProcessCreation","ProcessId":4242,"ParentProcessId":4000,
//      "ImageFileName":"C:\\Windows\\System32\\cmd.exe","CommandLine":"cmd.exe /c dir"}
//     {"event":"ProcessTermination","ProcessId":4242}
//   ProcessCreation: ProcessId (required); ParentProcessId (default 0); CreatingProcessId (default
//   ParentProcessId) and CreatingThreadId (default CreatingProcessId); ImageFileName (default
//   ProcessName, else ""); CommandLine (default ""); UserId (the real uid, which the kit keeps
//   until the termination; absent: none known); ImageInode, ImageSize and ImageModifiedNs (the
//   file the exec ran, for GetProcessImageFile; absent: none known). FileOpenNameAvailable and
//   ProcessName reach the handler as the platform gives them: ImageFileName is not empty, and its
//   last element. The creation teaches the kit the image, so GetProcessName answers at the
//   termination.
//   ProcessTermination: ProcessId (required); ImageFileName (or ProcessName) is used only when the
//   kit remembers no image for the process. Both take OriginatorProcessId. Ids (of processes and
//   users) are whole numbers 0..4294967295 (a numeric string is accepted); a line without a valid
//   ProcessId, or with an invalid id, is refused with an error naming the member.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filter/kit.h"
#include "tools/executed_file.h"

struct RProcessFilterRule {
  std::string Name;
  bool IncludeChildren = false;
};

// Counters since StartFilter, for diagnostics and benchmarks.
struct RProcessSourceStats {
  uint64_t Received = 0;       // process events the source took from the system
  uint64_t Delivered = 0;      // events whose handler ran and returned
  uint64_t Lost = 0;           // events the system reported lost before the source read them
  uint64_t Dropped = 0;        // events the kit dropped because the handlers fell too far behind
  uint64_t HandlerErrors = 0;  // events whose handler threw
  uint64_t ImageMissed = 0;    // creations whose process had gone before its image could be read
  uint64_t Queued = 0;         // events waiting for a handler, or in one, now
};

class TcbfCBProcess {
 public:
  using TProcessCreationEvent = std::function<void(
      TcbfCBProcess* Sender, uint32_t ProcessId, uint32_t ParentProcessId,
      uint32_t CreatingProcessId, uint32_t CreatingThreadId, const std::string& ProcessName,
      const std::string& ImageFileName, bool FileOpenNameAvailable, const std::string& CommandLine,
      int32_t& ResultCode)>;
  using TProcessTerminationEvent =
      std::function<void(TcbfCBProcess* Sender, uint32_t ProcessId, const std::string& ProcessName,
                         int32_t& ResultCode)>;

  TcbfCBProcess();
  // Stops the filter first (StopFilter), so no handler runs once the component is gone.
  ~TcbfCBProcess();
  TcbfCBProcess(const TcbfCBProcess&) = delete;
  TcbfCBProcess& operator=(const TcbfCBProcess&) = delete;

  // Settings as "Name=Value" (sets; returns "") or "Name" (returns the value). Known:
  // FilterOwnRequests (true/false, default false). Throws for an unknown name or a bad value.
  std::string Config(const std::string& ConfigurationString);
  // Binds the component to the kit installed under `ProductGUID`. Throws on an empty id.
  void Initialize(const std::string& ProductGUID);
  // Starts delivering events. The platform source waits up to `Timeout` milliseconds for the
  // system to accept the subscription. Throws when not initialised, already active, or the
  // backend cannot start (the component then stays inactive).
  void StartFilter(int32_t Timeout);
  // Ends delivery and waits for the handlers in progress. Harmless when not active.
  void StopFilter();
  bool Active() const;

  // Adds a rule (see Rules above). A name already present (case ignored) keeps its place and
  // gains IncludeChildren when asked. Throws on an empty name.
  void AddFilteredProcessByName(const std::string& ProcessName, bool IncludeChildren);
  // The rules, in the order their names were first added.
  std::vector<RProcessFilterRule> FilteredProcesses() const;

  std::string GetProcessName(uint32_t ProcessId) const;
  bool GetProcessUserId(uint32_t ProcessId, uint32_t& UserId) const;
  bool GetProcessImageFile(uint32_t ProcessId, oskel::RExecutedFile& File) const;
  uint32_t GetOriginatorProcessId() const;

  RProcessSourceStats SourceStats() const;
  // The platform source feeding the component, in one line ("netlink proc connector", ...); ""
  // when it is not active or the scripted backend feeds it.
  std::string SourceDescription() const;

  TProcessCreationEvent OnProcessCreation;
  TProcessTerminationEvent OnProcessTermination;

  // The component's working state, shared with its backends (filter/cbprocess_source.h).
  struct TState;

 private:
  std::shared_ptr<TState> state_;
};
