// What a file source (platform or scripted) sees of TcbfCBMonitor: one record per observed
// operation, handed to the component's state, which drops what the kit never reports, matches the
// rules and raises the event. Not for the monitors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filter/cbmonitor.h"

enum class TFileOperation { Create, Read, Write, Delete };

// The FS_NE_ flag a rule needs to report `kind`.
int64_t FileOperationFlag(TFileOperation kind);

// One observed operation. Bytes/BytesDone are BytesToWrite/BytesWritten for a write and
// BytesToRead/BytesRead for a read.
struct RFileOperation {
  TFileOperation Kind = TFileOperation::Write;
  std::string FileName;
  int64_t Position = 0;
  int32_t Bytes = 0;
  int32_t BytesDone = 0;
  int32_t Direction = 0;
  int32_t Status = 0;
  int32_t DesiredAccess = 0;
  int32_t Attributes = 0;
  int32_t ShareMode = 0;
  int32_t Options = 0;
  int32_t CreateDisposition = 0;
  uint32_t OriginatorProcessId = 0;
  // The source found the file in the executable set by its mode or first bytes (what the path
  // alone tells, the component checks itself).
  bool Executable = false;
};

// A running platform source. Destroying it stops it: when the destructor returns, no thread of the
// source runs and none will call the component again.
class TFileSource {
 public:
  virtual ~TFileSource() = default;
  // Stops it as the destructor does, first handing on (or counting in Dropped) what it took from
  // the platform; Stats stays readable, with the final counts. Called once, before the component
  // becomes inactive, so what is handed on still reaches the handlers.
  virtual void Stop() {}
  // The FS_NE_ flags the rules ask for now; called whenever a rule adds a flag the rules did not
  // carry. Throws ECBFilter when the source cannot watch them anywhere.
  virtual void Watch(int64_t flags) = 0;
  virtual RFileSourceStats Stats() const = 0;
};

// Paths the kit never reports on any backend: /proc, /sys and /dev and everything under them,
// except /dev/shm (a tmpfs where any program may drop a file).
bool KitNeverReportsPath(std::string_view path);
// The last element of a path: the text after its last '/' or '\'.
std::string_view KitFileNamePart(std::string_view path);

struct TcbfCBMonitor::TState {
  explicit TState(TcbfCBMonitor* component) : owner(component) {}

  // Whether an operation of `kind` on a file named `name` (the last element of its path) would be
  // reported: the component is active and a rule with the operation's flag matches. Lets a source
  // skip the costly part of an operation (resolving its path) for names nobody watches.
  bool Wants(TFileOperation kind, std::string_view name) const;
  // Wants for every operation at once: the FS_NE_ flags of the rules whose mask matches `name`,
  // and in `executable` the flags the executable set reports (a source then classifies what no
  // mask rule wants: filter/executable_set.h); 0s when the component is inactive.
  int64_t WantedFlags(std::string_view name, int64_t* executable) const;
  // Raises the operation's event when the component is active, the path is not excluded (the
  // sensor's own files when its own process is the originator; /proc, /sys, /dev but /dev/shm),
  // a rule with the operation's flag matches its name, or the executable set reports the operation
  // and the file is in it (op.Executable, or its path's name or place), and the event has a
  // handler. true when a handler ran. A handler that throws loses its event;
  // Deliver then throws ECBFilter naming the event.
  bool Deliver(const RFileOperation& op);

  // True on a thread that runs a handler of this component now.
  bool InHandler() const;
  // The originator of the operation whose handler runs on this thread; 0 outside one.
  uint32_t Originator() const;
  int64_t WatchedFlags() const;  // mu held

  TcbfCBMonitor* const owner;
  mutable std::mutex mu;  // guards every member below
  std::condition_variable idle;
  bool initialized = false;
  bool active = false;
  bool cached_io = false;
  TKitBackend backend = TKitBackend::Platform;
  int in_flight = 0;
  uint64_t delivered = 0;
  std::vector<RFileFilterRule> rules;
  int64_t executable_flags = 0;  // the FS_NE_ flags the executable set reports
  std::vector<std::string> own_files;  // normalised, taken when the filter starts
  uint32_t own_pid = 0;                // the sensor's process, taken when the filter starts
  std::unique_ptr<TFileSource> source;
  RFileSourceStats stopped_stats;  // the last source's final counts, once it stopped

 private:
  bool Matches(TFileOperation kind, std::string_view name) const;  // mu held
  bool MatchesOperation(const RFileOperation& op) const;           // mu held
  bool IsOwnAccess(const RFileOperation& op) const;                // mu held
};

// The platform's file source; throws ECBFilter when the platform has none or it cannot start.
// `state` outlives the source (the component destroys the source before its state).
std::unique_ptr<TFileSource> StartPlatformFileSource(TcbfCBMonitor::TState* state, int64_t flags);

// The scripted source: registers the file event names with the script feed, and removes them.
void StartScriptedFileSource(const std::shared_ptr<TcbfCBMonitor::TState>& state);
void StopScriptedFileSource(const TcbfCBMonitor::TState* state);
