// TcbfCBMonitor: the kit's file-system component. It reports creations, reads, writes and
// deletions of files whose names match its filter rules. It only observes: no operation waits for
// a handler, and nothing a handler does changes the operation.
//
// Life: construct, set ProcessCachedIORequests, assign the On... handlers, Initialize, StartFilter,
// add rules (before or after the start). StopFilter, or the destructor, ends delivery: when it
// returns no handler of this component runs or will run. Handlers must be assigned before
// StartFilter and left alone while the component is active.
//
// Failures: every call reports a failure by throwing ECBFilter with one readable line.
//
// Threads: the platform source calls every handler on one dispatcher thread of its own, one event
// at a time; the scripted backend calls them on the thread that feeds the line. A handler must not
// call StopFilter nor destroy the component. A handler that throws loses its event and nothing
// else (the scripted feed reports it as the line's error).
//
// What a handler may keep: FileName is valid only during the call; copy it to keep it.
// GetOriginatorProcessId answers for the event being handled on the calling thread only.
//
// Names: FileName is the file's full path as the platform spells it: "/dir/name" on Linux,
// "X:\dir\name" on Windows. A rule's mask is matched against the last element of the path (after
// the last '/' or '\') with the kit's Windows mask rules (filter/mask.h): "*.*" matches every name.
// An event is raised when a rule carrying the operation's flag matches.
//
// The executable set (AddExecutableSetRule): beside its name masks, a rule set may hold the
// platform's executable set for some operations. On Linux paths (absolute, '/...') an operation
// on a file of the Linux executable set (filter/executable_set.h) is then reported as a matching
// rule would report it: by the file's name or place on every backend, and by its mode or first
// bytes where the source sees the file (the fanotify source reads them when it handles the event,
// through the file's path, once per write sequence, and only for events no mask rule wants; a
// scripted line says so with "Executable":1). Windows paths never start with '/': there the set
// is the masks the caller adds, as before. The fanotify source also reports, for a file of the
// set: a Create that came before the file qualified (created empty, written later), when it
// qualifies, with its creator's process, before the Write that made it qualify; a mode change
// that brings it in (an execute, set-user-id or set-group-id bit it did not have) as a Write at
// Position 0 by the process that changed it.
//
// Renames (fanotify): a file moved into a name is a Create of that name by the process that moved
// it, and the name it leaves a Delete, each where the rules want that name (a folder moved raises
// nothing).
//
// Never reported, whichever backend: the sensor's own accesses to its own files (KitOwnFiles(),
// taken when StartFilter runs; what any other process does to them is reported) and anything
// under /proc, /sys and /dev but /dev/shm. The platform sources also drop every operation of the
// sensor's own process (its database writes, the reads of the enrichment pass).
//
// Position (read and write events): the byte offset the operation's open-to-close sequence began
// at for its first read and its first write, non-zero for the later ones, so a file written in
// 100 chunks raises one write event at Position 0 and 99 at non-zero positions (the monitors keep
// the first), and an append to a file that is not empty raises none at 0. On a file of the
// executable set every write sequence's first write is at Position 0 (appends and writes in the
// middle included: every change to such a file is an event at 0). The Windows source gives
// each request's byte offset itself. The Linux source does not see offsets: it places a write
// sequence by comparing the file with what it held when its last write sequence ended
// (filter/linux/fanotify_sequences.h), gives the first read of a sequence 0, and the later
// operations their ordinal within the sequence.
// The other numeric parameters (BytesToWrite, Direction, Status, DesiredAccess ...) are 0 on Linux, and as
// the script gives them on the scripted backend. On Windows BytesToWrite/BytesToRead is the
// request's size and a create carries Options, CreateDisposition, Attributes and ShareMode; the
// rest is 0 (the events come before the file system has acted).
//
// Backends, picked by StartFilter from KitBackend():
// - Platform: Linux: fanotify (filter/linux/fanotify_source.h); needs root. Windows: a session of
//   ETW, Microsoft-Windows-Kernel-File (filter/windows/etw_file_source.cpp); needs administrator
//   rights, and under wine StartFilter throws ECBFilter (no real-time sessions there). A build of
//   the core alone has none: StartFilter throws and the component stays inactive.
// - Scripted: file operations come from script lines (filter/scripted/script_feed.h), one JSON
//   object per line, delivered as a platform source delivers them (rules, exclusions, originator):
//     {"event":"NotifyWriteFile","FileName":"D:\\tools\\setup.exe","Position":0,
//      "OriginatorProcessId":4312}
//   "event" is one of NotifyCreateFile, NotifyReadFile, NotifyWriteFile, NotifyDeleteFile.
//   FileName (text) is required. Optional numbers, default 0: Position, BytesToWrite,
//   BytesWritten (write), BytesToRead, BytesRead (read), Direction, Status (read, write, create),
//   DesiredAccess, Attributes, ShareMode, Options, CreateDisposition (create), Executable (1: the
//   file is in the executable set by its mode or first bytes, as a platform source would have
//   found), and OriginatorProcessId (what GetOriginatorProcessId answers during the line's handler). A line
//   without a text FileName is refused with an error naming it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filter/kit.h"

// Notification flags of AddFilterRule: which operations a rule reports.
inline constexpr int64_t FS_NE_NONE = 0;
inline constexpr int64_t FS_NE_CREATE = 0x1;
inline constexpr int64_t FS_NE_READ = 0x4;
inline constexpr int64_t FS_NE_WRITE = 0x8;
inline constexpr int64_t FS_NE_DELETE = 0x100;
inline constexpr int64_t FS_NE_ALL = FS_NE_CREATE | FS_NE_READ | FS_NE_WRITE | FS_NE_DELETE;

struct RFileFilterRule {
  std::string Mask;
  int64_t Flags = 0;
};

// Counters of the running source, for diagnostics and benchmarks.
struct RFileSourceStats {
  uint64_t Received = 0;    // operations the source took from the platform
  uint64_t Delivered = 0;   // events that reached a handler
  uint64_t Overflows = 0;   // times the platform reported lost events (queue overflow)
  uint64_t Dropped = 0;     // operations the source itself had to drop (its buffer was full)
  uint64_t Unresolved = 0;  // operations whose path could no longer be found
};

class TcbfCBMonitor {
 public:
  using TNotifyWriteFileEvent = std::function<void(
      TcbfCBMonitor* Sender, const std::string& FileName, int64_t Position, int32_t BytesToWrite,
      int32_t Direction, int32_t BytesWritten, int32_t Status, int32_t& ResultCode)>;
  using TNotifyReadFileEvent = std::function<void(
      TcbfCBMonitor* Sender, const std::string& FileName, int64_t Position, int32_t BytesToRead,
      int32_t Direction, int32_t BytesRead, int32_t Status, int32_t& ResultCode)>;
  using TNotifyCreateFileEvent =
      std::function<void(TcbfCBMonitor* Sender, const std::string& FileName, int32_t DesiredAccess,
                         int32_t Attributes, int32_t ShareMode, int32_t Options,
                         int32_t CreateDisposition, int32_t Status, int32_t& ResultCode)>;
  using TNotifyDeleteFileEvent =
      std::function<void(TcbfCBMonitor* Sender, const std::string& FileName, int32_t& ResultCode)>;

  TcbfCBMonitor();
  // Stops the filter first (StopFilter), so no handler runs once the component is gone.
  ~TcbfCBMonitor();
  TcbfCBMonitor(const TcbfCBMonitor&) = delete;
  TcbfCBMonitor& operator=(const TcbfCBMonitor&) = delete;

  // Binds the component to the kit installed under `ProductGUID`. Throws on an empty id.
  void Initialize(const std::string& ProductGUID);
  // Starts delivering events. Throws when not initialised or when the backend cannot start (see
  // Backends); the component is then inactive. Harmless when already active.
  void StartFilter();
  // Ends delivery and waits for the handler in progress. Harmless when not active.
  void StopFilter();
  bool Active() const;

  // Whether reads and writes served from the system's file cache are reported too. The platform
  // sources report every read and write request they see, whatever serves it, so there the
  // setting changes nothing.
  bool ProcessCachedIORequests() const;
  void SetProcessCachedIORequests(bool value);

  // Adds a rule for file names matching `Mask` with the FS_NE_ flags in `Flags`. A mask already
  // present (same text, case ignored) gets the new flags added to its rule. true when the rule
  // holds the flags; false for an empty mask or no known flag. Throws ECBFilter when the running
  // platform source cannot start watching what the new flags ask for.
  bool AddFilterRule(const std::string& Mask, int64_t Flags);
  // The rules, in the order their masks were first added.
  std::vector<RFileFilterRule> FilterRules() const;
  // Adds the executable set (see "The executable set" above) to the operations in `Flags`; the
  // flags add to those already there. false when no known flag. Throws ECBFilter as
  // AddFilterRule does.
  bool AddExecutableSetRule(int64_t Flags);
  // The FS_NE_ flags that the executable set reports.
  int64_t ExecutableSetFlags() const;

  // The process that issued the operation whose event is being handled on this thread; 0 outside
  // a handler of this component.
  uint32_t GetOriginatorProcessId() const;

  // Counters of the platform source since StartFilter; zeros for the scripted backend.
  RFileSourceStats SourceStats() const;

  TNotifyWriteFileEvent OnNotifyWriteFile;
  TNotifyReadFileEvent OnNotifyReadFile;
  TNotifyCreateFileEvent OnNotifyCreateFile;
  TNotifyDeleteFileEvent OnNotifyDeleteFile;

  // The component's working state, shared with its backends (filter/cbmonitor_source.h).
  struct TState;

 private:
  std::shared_ptr<TState> state_;
};
