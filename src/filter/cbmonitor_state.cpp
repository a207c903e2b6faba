// The component's working state: what is never reported, rule matching, and the delivery of one
// operation to its handler.
#include <cctype>
#include <exception>

#include "filter/cbmonitor_source.h"
#include "filter/executable_set.h"
#include "filter/mask.h"

namespace {

// Which state's handler runs on this thread, and the originator of its operation. Only
// THandlerScope sets them, so InHandler and Originator answer for the calling thread without
// taking mu.
thread_local const TcbfCBMonitor::TState* t_handler_state = nullptr;
thread_local uint32_t t_originator = 0;

// True for a drive-letter path such as "C:\x" or "c:/x": at least three characters, a letter, a
// colon, then either separator. "C:" alone fails the size test.
bool IsDrivePath(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

// Sets the thread's handler context for the duration of one handler call.
class THandlerScope {
 public:
  // Saves the thread's previous context and restores it in the destructor. Nested scopes therefore
  // unwind to the outer context, also when a handler throws.
  THandlerScope(const TcbfCBMonitor::TState* state, uint32_t pid)
      : prev_state_(t_handler_state), prev_pid_(t_originator) {
    t_handler_state = state;
    t_originator = pid;
  }
  ~THandlerScope() {
    t_handler_state = prev_state_;
    t_originator = prev_pid_;
  }

 private:
  const TcbfCBMonitor::TState* prev_state_;
  uint32_t prev_pid_;
};

// Gives the event name for the message of the ECBFilter that Deliver throws. "?" is returned only
// for a value outside the four kinds.
const char* EventName(TFileOperation kind) {
  switch (kind) {
    case TFileOperation::Create:
      return "NotifyCreateFile";
    case TFileOperation::Read:
      return "NotifyReadFile";
    case TFileOperation::Write:
      return "NotifyWriteFile";
    case TFileOperation::Delete:
      return "NotifyDeleteFile";
  }
  return "?";
}

}  // namespace

// Returns FS_NE_NONE for a value outside the four kinds.
int64_t FileOperationFlag(TFileOperation kind) {
  switch (kind) {
    case TFileOperation::Create:
      return FS_NE_CREATE;
    case TFileOperation::Read:
      return FS_NE_READ;
    case TFileOperation::Write:
      return FS_NE_WRITE;
    case TFileOperation::Delete:
      return FS_NE_DELETE;
  }
  return FS_NE_NONE;
}

bool KitNeverReportsPath(std::string_view path) {
  // under(root) holds for root itself or for root followed by '/'. So "/dev" and "/dev/null"
  // match, while "/devices" does not. "/dev/shm/x" is under both "/dev" and "/dev/shm", so it is
  // reported.
  auto under = [&](std::string_view root) {
    return path.substr(0, root.size()) == root &&
           (path.size() == root.size() || path[root.size()] == '/');
  };
  return under("/proc") || under("/sys") || (under("/dev") && !under("/dev/shm"));
}

std::string_view KitFileNamePart(std::string_view path) {
  // Both separators count. "C:\dir\a.exe" gives "a.exe"; a path ending in a separator gives ""; a
  // path with neither is returned whole.
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A rule matches when it carries the kind's flag and its mask matches the name. The first such
// rule ends the search. The caller holds mu.
bool TcbfCBMonitor::TState::Matches(TFileOperation kind, std::string_view name) const {
  const int64_t flag = FileOperationFlag(kind);
  for (const RFileFilterRule& r : rules) {
    if ((r.Flags & flag) != 0 && KitMaskMatches(r.Mask, name)) return true;
  }
  return false;
}

bool TcbfCBMonitor::TState::MatchesOperation(const RFileOperation& op) const {
  // Mask rules see only the last path element, never the directories.
  if (Matches(op.Kind, KitFileNamePart(op.FileName))) return true;
  // The Linux executable set: POSIX paths only (ExecutableByPlace refuses any other).
  return (executable_flags & FileOperationFlag(op.Kind)) != 0 && !op.FileName.empty() &&
         op.FileName.front() == '/' && (op.Executable || ExecutableByPlace(op.FileName));
}

bool TcbfCBMonitor::TState::IsOwnAccess(const RFileOperation& op) const {
  // Only the sensor's own process touching one of own_files is dropped. POSIX paths must equal
  // exactly. Drive paths also match ignoring case, so "c:\Log.txt" equals "C:\LOG.TXT".
  if (op.OriginatorProcessId != own_pid) return false;  // another process: always reported
  const std::string& path = op.FileName;
  for (const std::string& own : own_files) {
    if (own == path) return true;
    if (IsDrivePath(path) && KitSameTextIgnoringCase(own, path)) return true;
  }
  return false;
}

// Combines all rule flags with the executable set's flags: everything a source must watch.
int64_t TcbfCBMonitor::TState::WatchedFlags() const {
  int64_t flags = 0;
  for (const RFileFilterRule& r : rules) flags |= r.Flags;
  return flags | executable_flags;
}

bool TcbfCBMonitor::TState::Wants(TFileOperation kind, std::string_view name) const {
  std::lock_guard<std::mutex> g(mu);
  return active && Matches(kind, name);
}

int64_t TcbfCBMonitor::TState::WantedFlags(std::string_view name, int64_t* executable) const {
  std::lock_guard<std::mutex> g(mu);
  *executable = active ? executable_flags : 0;
  if (!active) return 0;
  int64_t flags = 0;
  for (const RFileFilterRule& r : rules) {
    // The ~flags test skips the mask of a rule that adds no new flag. With rules {WRITE "*"} then
    // {WRITE "*.exe"}, the second mask is never evaluated.
    if ((r.Flags & ~flags) != 0 && KitMaskMatches(r.Mask, name)) flags |= r.Flags;
  }
  return flags;
}

bool TcbfCBMonitor::TState::InHandler() const { return t_handler_state == this; }

bool TcbfCBMonitor::TState::Deliver(const RFileOperation& op) {
  {
    std::lock_guard<std::mutex> g(mu);
    // Every check runs under mu, so a rule change or a stop cannot interleave with this decision.
    if (!active || KitNeverReportsPath(op.FileName) || IsOwnAccess(op) || !MatchesOperation(op)) {
      return false;
    }
    // Counts this delivery so a stop waiting on idle knows a handler may still run. The handler
    // itself runs outside mu, so it may call Wants or Originator without deadlock.
    ++in_flight;
  }
  bool ran = false;
  std::string error;
  {
    THandlerScope scope(this, op.OriginatorProcessId);
    // Handlers receive 0 in result; what they leave there is ignored.
    int32_t result = 0;
    try {
      switch (op.Kind) {
        case TFileOperation::Write:
          if (owner->OnNotifyWriteFile) {
            owner->OnNotifyWriteFile(owner, op.FileName, op.Position, op.Bytes, op.Direction,
                                     op.BytesDone, op.Status, result);
            ran = true;
          }
          break;
        case TFileOperation::Read:
          if (owner->OnNotifyReadFile) {
            owner->OnNotifyReadFile(owner, op.FileName, op.Position, op.Bytes, op.Direction,
                                    op.BytesDone, op.Status, result);
            ran = true;
          }
          break;
        case TFileOperation::Create:
          if (owner->OnNotifyCreateFile) {
            owner->OnNotifyCreateFile(owner, op.FileName, op.DesiredAccess, op.Attributes,
                                      op.ShareMode, op.Options, op.CreateDisposition, op.Status,
                                      result);
            ran = true;
          }
          break;
        case TFileOperation::Delete:
          if (owner->OnNotifyDeleteFile) {
            owner->OnNotifyDeleteFile(owner, op.FileName, result);
            ran = true;
          }
          break;
      }
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
  }
  {
    std::lock_guard<std::mutex> g(mu);
    // Only a handler that ran and returned counts as delivered.
    if (ran && error.empty()) ++delivered;
    // Decremented before any throw, so a waiter on idle wakes even when the handler failed.
    if (--in_flight == 0) idle.notify_all();
  }
  if (!error.empty()) {
    throw ECBFilter(std::string("the handler of ") + EventName(op.Kind) + " failed: " + error);
  }
  return ran;
}

uint32_t TcbfCBMonitor::TState::Originator() const {
  return t_handler_state == this ? t_originator : 0;
}
