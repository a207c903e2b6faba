// The scripted process source: "ProcessCreation" and "ProcessTermination" lines (the format is in
// filter/cbprocess.h), delivered on the feeding thread.
#include <cstdint>
#include <stdexcept>

#include "filter/cbprocess_source.h"
#include "filter/scripted/script_feed.h"

namespace {

// An id member (process or user): a whole number in 0..2^32-1. `required`: refuse a line without
// it.
uint32_t Id(const TScriptEvent& e, const char* name, bool required, uint32_t def = 0) {
  // An absent id either refuses the line, when it is required, or answers `def`.
  if (!e.Has(name)) {
    if (required) throw std::invalid_argument(std::string(name) + " is required");
    return def;
  }
  // The default of -1 makes a non-number fail the range check along with negative values.
  const int64_t v = e.Int(name, -1);
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) {
    throw std::invalid_argument(std::string(name) + " must be an id (0..4294967295), not " +
                                e.Str(name));
  }
  return static_cast<uint32_t>(v);
}

// The parent is always marked known, 0 when absent; the creator defaults to the parent and the
// creating thread to the creator, so ParentProcessId 7 alone gives creator 7 and thread 7.
void Creation(TcbfCBProcess::TState& state, const TScriptEvent& e) {
  RExecFacts f;
  f.ProcessId = Id(e, "ProcessId", true);
  f.ParentKnown = true;
  f.ParentProcessId = Id(e, "ParentProcessId", false);
  f.CreatorKnown = true;
  f.CreatingProcessId = Id(e, "CreatingProcessId", false, f.ParentProcessId);
  f.CreatingThreadId = Id(e, "CreatingThreadId", false, f.CreatingProcessId);
  // ProcessName stands in when ImageFileName is absent; an empty name leaves the image unknown.
  f.ImageFileName = e.Str("ImageFileName", e.Str("ProcessName"));
  f.ImageKnown = !f.ImageFileName.empty();
  f.CommandLine = e.Str("CommandLine");
  f.OriginatorProcessId = Id(e, "OriginatorProcessId", false);
  // The file identity needs only ImageInode; a missing size or time is taken as 0.
  if (e.Has("ImageInode")) {
    f.FileKnown = true;
    f.File.inode = static_cast<uint64_t>(e.Int("ImageInode", 0));
    f.File.size = static_cast<uint64_t>(e.Int("ImageSize", 0));
    f.File.mtime_ns = e.Int("ImageModifiedNs", 0);
  }
  if (e.Has("UserId")) {
    f.UserKnown = true;
    // The member is known to be present here, so this call only checks its range.
    f.UserId = Id(e, "UserId", true);
    state.UserChanged(f.ProcessId, f.UserId);  // the script's word wins over what the kit knew
  }
  RProcessEvent ev;
  // The event is raised only when the state fills it in and answers true.
  if (state.Executed(f, &ev)) state.Raise(ev);
}

void Termination(TcbfCBProcess::TState& state, const TScriptEvent& e) {
  const uint32_t pid = Id(e, "ProcessId", true);
  // The image name may be empty when neither member is given.
  const std::string image = e.Str("ImageFileName", e.Str("ProcessName"));
  RProcessEvent ev;
  if (state.Exited(pid, image, Id(e, "OriginatorProcessId", false), &ev)) state.Raise(ev);
}

}  // namespace

// Each handler holds a copy of the shared state, keeping it alive for as long as the feed keeps
// the handler.
void StartScriptedProcessSource(const std::shared_ptr<TcbfCBProcess::TState>& state) {
  RegisterScriptedEvent(state.get(), "ProcessCreation",
                        [state](const TScriptEvent& e) { Creation(*state, e); });
  RegisterScriptedEvent(state.get(), "ProcessTermination",
                        [state](const TScriptEvent& e) { Termination(*state, e); });
}

// Handlers are removed by the state's address, the key both registrations used.
void StopScriptedProcessSource(const TcbfCBProcess::TState* state) {
  UnregisterScriptedEvents(state);
}
