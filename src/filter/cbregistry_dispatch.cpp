// The registry component's event dispatch: follows key handles and their names, matches the
// rules, raises the events and keeps the contexts handlers attach.
#include <exception>
#include <functional>
#include <iterator>
#include <utility>

#include "filter/cbregistry_source.h"
#include "filter/mask.h"

namespace {

// The operation whose handler runs on this thread, for GetOriginatorProcessId/Name.
struct ROriginator {
  // Compared with the calling component's state by the originator getters and InHandler, so a
  // handler of one component that asks another component gets 0 or an empty name.
  const TcbfCBRegistry::TState* state;
  uint32_t pid;
  const std::string* process;
};
// Null on any thread that is not running a handler; Raise points it at a stack ROriginator only
// for the length of one handler call.
thread_local const ROriginator* t_current = nullptr;

class TScopedOriginator {
 public:
  // Keeps the previous value and restores it on exit, so a nested raise on the same thread (one
  // component's handler driving another's) leaves the outer originator in place afterwards.
  explicit TScopedOriginator(const ROriginator* now) : saved_(t_current) { t_current = now; }
  ~TScopedOriginator() { t_current = saved_; }
  TScopedOriginator(const TScopedOriginator&) = delete;
  TScopedOriginator& operator=(const TScopedOriginator&) = delete;

 private:
  const ROriginator* saved_;
};

// The event each operation raises and the rule flag that asks for it, in TRegOperation's order.
struct RRaises {
  const char* event;
  int64_t flag;
};
// Indexed by the TRegOperation value, so the entries must follow the enum's order; the
// static_assert below checks only the count, not the order.
constexpr RRaises kRaises[] = {
    {"OnBeforeCreateKey", REG_CE_BEFORE_CREATE_KEY},
    {"OnBeforeOpenKey", REG_CE_BEFORE_OPEN_KEY},
    {"OnBeforeRenameKey", REG_CE_BEFORE_RENAME_KEY},
    {"OnBeforeSetValue", REG_CE_BEFORE_SET_VALUE},
    {"OnBeforeDeleteValue", REG_CE_BEFORE_DELETE_VALUE},
    {"OnAfterSetValue", REG_CE_AFTER_SET_VALUE},
    {"OnAfterDeleteValue", REG_CE_AFTER_DELETE_VALUE},
    {"OnAfterRenameKey", REG_CE_AFTER_RENAME_KEY},
    {"OnCleanupKeyContext", REG_CE_NONE},  // raised for every context, whatever the rules
};
static_assert(std::size(kRaises) == static_cast<size_t>(TRegOperation::CloseKey) + 1);

const RRaises& RaisesOf(TRegOperation kind) { return kRaises[static_cast<size_t>(kind)]; }

// The key's name after a rename to `new_name` (the last part of the name; a name holding a
// backslash is taken as the whole new name).
std::string Renamed(const std::string& name, const std::string& new_name) {
  // Example: name "A\\B\\C" with new_name "D" gives "A\\B\\D"; a name without a backslash, "C",
  // gives just "D".
  if (new_name.find('\\') != std::string::npos) return new_name;
  size_t cut = name.rfind('\\');
  return cut == std::string::npos ? new_name : name.substr(0, cut + 1) + new_name;
}

}  // namespace

uint32_t TcbfCBRegistry::GetOriginatorProcessId() const {
  return t_current && t_current->state == state_.get() ? t_current->pid : 0;
}

std::string TcbfCBRegistry::GetOriginatorProcessName() const {
  return t_current && t_current->state == state_.get() ? *t_current->process : std::string();
}

bool TcbfCBRegistry::TState::InHandler() const { return t_current && t_current->state == this; }

// ORs the ControlFlags of every rule whose mask matches, so rules combine. With no rules, or no
// match, the result is REG_CE_NONE and no flag-gated event is raised.
int64_t TcbfCBRegistry::TState::MatchFlags(const std::string& name) const {
  int64_t flags = REG_CE_NONE;
  for (const RRegFilterRule& rule : rules) {
    if (KitMaskMatches(rule.Mask, name)) flags |= rule.ControlFlags;
  }
  return flags;
}

template <class Call>
void TcbfCBRegistry::TState::Raise(uint32_t pid, const std::string& process, const char* event,
                                   Call&& call, std::string* handler_error) {
  // The lock is taken only while serialize_now is set, and it is held through the whole handler
  // call. This makes handlers on different threads run one at a time.
  std::unique_lock<std::mutex> one_at_a_time(serial, std::defer_lock);
  if (serialize_now) one_at_a_time.lock();
  const ROriginator now{this, pid, &process};
  TScopedOriginator scope(&now);
  // A handler's exception never leaves Raise. It is kept as a message, and a later failure in the
  // same delivery (a cleanup followed by an open event) overwrites the earlier one.
  try {
    call();
  } catch (const std::exception& e) {
    *handler_error = std::string(event) + " handler failed: " + e.what();
  } catch (...) {
    *handler_error = std::string(event) + " handler failed";
  }
}

void TcbfCBRegistry::TState::Deliver(const RRegOperation& op) {
  {
    // A record that arrives after Deactivate cleared `active` is dropped. Otherwise it is counted
    // in `in_flight` under the same lock, so Deactivate waits for it.
    std::lock_guard<std::mutex> g(mu);
    if (!active) return;
    ++in_flight;
  }
  std::string handler_error;
  try {
    switch (op.Kind) {
      case TRegOperation::BeforeCreateKey:
      case TRegOperation::BeforeOpenKey:
        OpenKey(op, &handler_error);
        break;
      case TRegOperation::CloseKey:
        CloseKey(op, &handler_error);
        break;
      default:
        KeyEvent(op, &handler_error);
        break;
    }
  } catch (...) {
    handler_error = "registry component: the operation could not be taken (out of memory)";
  }
  {
    std::lock_guard<std::mutex> g(mu);
    // The count is decremented even when the operation failed, so a waiting Deactivate is always
    // woken once the last delivery ends.
    if (--in_flight == 0) idle.notify_all();
  }
  // The exception is thrown only after the handle table is updated and the delivery has left
  // `in_flight`.
  if (!handler_error.empty()) throw ECBFilter(handler_error);
}

void TcbfCBRegistry::TState::OpenKey(const RRegOperation& op, std::string* handler_error) {
  TKitContextRef previous;  // a handle number opened again without a close: the old key is gone
  int64_t flags;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = handles.find(op.KeyHandle);
    if (it != handles.end()) {
      previous = std::move(it->second.context);
      handles.erase(it);
    }
    // Taken under `mu` because `rules` is guarded by it.
    flags = MatchFlags(op.FullName);
  }
  // The old key's cleanup event runs outside `mu` and before the new open event for the same
  // handle number.
  if (previous) {
    Cleanup(std::move(previous), op.OriginatorProcessId, op.OriginatorProcessName, handler_error);
  }
  const bool create = op.Kind == TRegOperation::BeforeCreateKey;
  const TBeforeCreateKeyEvent& handler = create ? owner->OnBeforeCreateKey : owner->OnBeforeOpenKey;
  // Recorded even when no rule or handler applies, so that later events on this handle can match
  // by name.
  RKeyHandle key{op.FullName, nullptr, false, ""};
  if ((flags & RaisesOf(op.Kind).flag) && handler) {
    int64_t redirect = 0;
    TKitContextRef redirect_context;
    int32_t granted = 0, result = 0;
    Raise(
        op.OriginatorProcessId, op.OriginatorProcessName, RaisesOf(op.Kind).event,
        [&] {
          handler(owner, op.FullName, op.DesiredAccess, redirect, redirect_context, granted,
                  key.context, key.stopped, result);
        },
        handler_error);
  }
  std::lock_guard<std::mutex> g(mu);
  // The handler's context and stop request are stored only after it returns. Another thread's
  // record for this handle number in the meantime is replaced.
  handles[op.KeyHandle] = std::move(key);
}

void TcbfCBRegistry::TState::KeyEvent(const RRegOperation& op, std::string* handler_error) {
  std::string name;
  TKitContextRef context;
  int64_t flags;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = handles.find(op.KeyHandle);
    if (it != handles.end()) {
      // A handle whose handler asked to stop raises nothing more, and none of its bookkeeping
      // below runs.
      if (it->second.stopped) return;
      name = it->second.name;
      context = it->second.context;
      // Kept for AfterRenameKey, whose record may leave NewName empty.
      if (op.Kind == TRegOperation::BeforeRenameKey) it->second.pending_new_name = op.NewName;
    } else if (op.FullName.empty()) {
      return;  // a handle the kit never saw opened, and no name to match it by
    } else {
      // A handle opened before the source started gets its events matched by the record's name.
      // Nothing is stored for it, so the table lookup below finds nothing.
      name = op.FullName;
    }
    flags = MatchFlags(name);
  }

  bool stop = false, processed = false, fire_after = true;
  int32_t result = 0, status = op.Status;
  TcbfCBRegistry& c = *owner;
  std::function<void()> call;  // empty when the event has no handler
  switch (op.Kind) {
    case TRegOperation::BeforeRenameKey:
      if (c.OnBeforeRenameKey) {
        call = [&] {
          c.OnBeforeRenameKey(owner, context, op.NewName, processed, fire_after, stop, result);
        };
      }
      break;
    case TRegOperation::BeforeSetValue:
      if (c.OnBeforeSetValue) {
        call = [&] {
          c.OnBeforeSetValue(owner, context, op.ValueName, op.ValueType, op.IntegerValue,
                             op.StringValue, op.BinaryValue.data(),
                             static_cast<int32_t>(op.BinaryValue.size()), processed, fire_after,
                             stop, result);
        };
      }
      break;
    case TRegOperation::BeforeDeleteValue:
      if (c.OnBeforeDeleteValue) {
        call = [&] {
          c.OnBeforeDeleteValue(owner, context, op.ValueName, processed, fire_after, stop, result);
        };
      }
      break;
    default: {
      // Deliver sends create, open and close elsewhere, so only the three after-events reach this
      // branch.
      const TAfterEvent& after = op.Kind == TRegOperation::AfterSetValue      ? c.OnAfterSetValue
                                 : op.Kind == TRegOperation::AfterDeleteValue ? c.OnAfterDeleteValue
                                                                              : c.OnAfterRenameKey;
      if (after) call = [&] { after(owner, context, status, processed, stop, result); };
      break;
    }
  }
  // An event is raised only when a matching rule asks for it and a handler is set.
  if ((flags & RaisesOf(op.Kind).flag) && call) {
    Raise(op.OriginatorProcessId, op.OriginatorProcessName, RaisesOf(op.Kind).event, call,
          handler_error);
  }

  std::lock_guard<std::mutex> g(mu);
  // Looked up again because `mu` was released while the handler ran, and the handle may have been
  // closed or reopened in the meantime.
  auto it = handles.find(op.KeyHandle);
  if (it == handles.end()) return;
  if (stop) it->second.stopped = true;
  if (op.Kind == TRegOperation::AfterRenameKey) {
    const std::string& new_name = op.NewName.empty() ? it->second.pending_new_name : op.NewName;
    // Applied only when the rename succeeded (Status 0). Example: "A\\B" renamed with "C" becomes
    // "A\\C".
    if (op.Status == 0 && !new_name.empty()) it->second.name = Renamed(it->second.name, new_name);
    // Cleared whatever the status, so a failed rename leaves no pending name behind.
    it->second.pending_new_name.clear();
  }
}

void TcbfCBRegistry::TState::CloseKey(const RRegOperation& op, std::string* handler_error) {
  TKitContextRef context;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = handles.find(op.KeyHandle);
    // A handle the kit never recorded raises no cleanup.
    if (it == handles.end()) return;
    context = std::move(it->second.context);
    handles.erase(it);
  }
  if (context) {
    Cleanup(std::move(context), op.OriginatorProcessId, op.OriginatorProcessName, handler_error);
  }
}

void TcbfCBRegistry::TState::Cleanup(TKitContextRef context, uint32_t pid,
                                     const std::string& process, std::string* handler_error) {
  // Not gated by the rules: every context the kit held gets this event, if a handler is set.
  if (owner->OnCleanupKeyContext) {
    int32_t result = 0;
    Raise(
        pid, process, "OnCleanupKeyContext",
        [&] { owner->OnCleanupKeyContext(owner, context, result); }, handler_error);
  }
  // `context` goes out of scope here: the kit's reference is dropped whatever the handler did.
}

// Must not run inside this component's handler, since the wait would include that handler's own
// delivery and never end. The contexts are handed to the caller without raising
// OnCleanupKeyContext here.
bool TcbfCBRegistry::TState::Deactivate(std::vector<TKitContextRef>* released) {
  std::unique_lock<std::mutex> l(mu);
  if (!active) return false;
  active = false;
  idle.wait(l, [this] { return in_flight == 0; });
  for (auto& [handle, key] : handles) {
    if (key.context) released->push_back(std::move(key.context));
  }
  handles.clear();
  return true;
}
