// TcbfCBRegistry: the kit's registry component. It reports registry operations on keys that match
// its filter rules, lets a handler attach an object (the key context) to each opened key, and
// hands that object back in every later event on the same key handle.
//
// Life: construct, set SerializeEvents, assign the On... handlers, Initialize, StartFilter, add
// rules (before or after the start). StopFilter, or the destructor, ends delivery: when it returns
// no handler of this component runs or will run, and every key context the kit held is released.
// Handlers must be assigned before StartFilter and left alone while the component is active.
//
// Failures: every call reports a failure by throwing ECBFilter with one readable line.
//
// Threads: events arrive on the backend's threads (for the scripted backend: the thread that feeds
// the line) while the operation is in progress. With SerializeEvents true, handlers of this
// component never run at the same time; with false they may, even for one key handle, and a
// handler then guards the contexts it touches itself. A handler must not call StopFilter.
//
// Key contexts: a context is a TKitContextRef (a shared_ptr to an object derived from
// TKitContext). OnBeforeCreateKey and OnBeforeOpenKey get KeyContext empty and may set it; the
// kit keeps that reference with the key handle and passes it back in every later event on that
// handle. When the handle is closed, or the filter stops, the kit raises OnCleanupKeyContext with
// the context (the handler may release its own state) and then drops its own reference; a handler
// that kept no other reference thereby frees the object. Nothing else keeps it alive.
//
// Backends, picked by StartFilter from KitBackend():
// - Platform: Linux has no registry: StartFilter throws ECBFilter and the component stays inactive.
//   Windows: an ETW session on Microsoft-Windows-Kernel-Registry (filter/windows/README.md).
// - Scripted: registry operations come from script lines (filter/scripted/script_feed.h), one JSON
//   object per line, delivered exactly as a platform source delivers them:
//     {"event":"BeforeOpenKey","KeyHandle":1,"FullName":"\\REGISTRY\\MACHINE\\SOFTWARE\\...",
//      "DesiredAccess":131103,"OriginatorProcessId":4711,"OriginatorProcessName":"C:\\x.exe"}
//   "event" is one of BeforeCreateKey, BeforeOpenKey, BeforeRenameKey, BeforeSetValue,
//   BeforeDeleteValue, AfterSetValue, AfterDeleteValue, AfterRenameKey, CloseKey. Members:
//     KeyHandle (every line, a number): names the key handle the operation uses; a create or open
//       line opens that handle, CloseKey closes it.
//     FullName (create/open lines, required; other lines optional): the key's name in system form
//       (\REGISTRY\MACHINE\..., \REGISTRY\USER\...). A later line on a handle the script never
//       opened is matched against its own FullName and arrives with no key context; without
//       FullName it cannot be matched and is not delivered.
//     DesiredAccess (create/open), NewName (BeforeRenameKey, required; AfterRenameKey may repeat
//       it), ValueName, ValueType (1 string, 2 expandable string, 3 binary, 4 32-bit number,
//       7 multi-string with its strings separated by U+0017, 11 64-bit number), IntegerValue,
//       StringValue, BinaryValue (hex text, "00 1F A0" or "001FA0") for BeforeSetValue,
//       ValueName for BeforeDeleteValue, Status (after-lines, a Win32 error code, default 0),
//       OriginatorProcessId / OriginatorProcessName (what GetOriginatorProcess... answer while
//       the line's handler runs).
//   A line that lacks a required member, or holds a malformed one, is refused with an error
//   naming it, and changes nothing. A line whose key matches no rule with the event's flag, or
//   whose event has no handler, is taken (the kit still follows handles and names) but raises
//   nothing. A successful AfterRenameKey gives the handle's key its new name for later lines.
//   The script says what happened: a handler's Processed, FireAfterEvent, KeyHandle,
//   KeyHandleContext, GrantedAccess and ResultCode are accepted and change nothing; StopFiltering
//   set by a handler stops every later event on that handle except the clean-up of its context.
//   A handler that throws makes its line fail ("OnAfterSetValue handler failed: ..."); the
//   operation itself is still taken.
//
// The clean-ups that StopFilter raises run on the thread that calls it, with no originator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filter/kit.h"

// Control flags of AddFilterRule: which events a rule raises for the keys it matches. Each
// operation has a before- and an after-flag, the after-flag being twice the before-flag. The key
// flags (create, open, close, delete, rename) are the vendor kit's published values; the value
// flags are ours, placed so that the after-flags of a value write, a value deletion and a rename
// together make 0x820200. A Windows source maps them to its own operations.
inline constexpr int64_t REG_CE_NONE = 0;
inline constexpr int64_t REG_CE_BEFORE_CREATE_KEY = 0x1;
inline constexpr int64_t REG_CE_AFTER_CREATE_KEY = 0x2;
inline constexpr int64_t REG_CE_BEFORE_OPEN_KEY = 0x4;
inline constexpr int64_t REG_CE_AFTER_OPEN_KEY = 0x8;
inline constexpr int64_t REG_CE_BEFORE_CLOSE_KEY = 0x10;
inline constexpr int64_t REG_CE_AFTER_CLOSE_KEY = 0x20;
inline constexpr int64_t REG_CE_BEFORE_DELETE_KEY = 0x40;
inline constexpr int64_t REG_CE_AFTER_DELETE_KEY = 0x80;
inline constexpr int64_t REG_CE_BEFORE_RENAME_KEY = 0x100;
inline constexpr int64_t REG_CE_AFTER_RENAME_KEY = 0x200;
inline constexpr int64_t REG_CE_BEFORE_DELETE_VALUE = 0x10000;
inline constexpr int64_t REG_CE_AFTER_DELETE_VALUE = 0x20000;
inline constexpr int64_t REG_CE_BEFORE_SET_VALUE = 0x400000;
inline constexpr int64_t REG_CE_AFTER_SET_VALUE = 0x800000;

// Registry value types as the value events give them.
inline constexpr int32_t REG_VALUETYPE_SZ = 1;
inline constexpr int32_t REG_VALUETYPE_EXPAND_SZ = 2;
inline constexpr int32_t REG_VALUETYPE_BINARY = 3;
inline constexpr int32_t REG_VALUETYPE_DWORD = 4;
inline constexpr int32_t REG_VALUETYPE_MULTI_SZ = 7;
inline constexpr int32_t REG_VALUETYPE_QWORD = 11;

// Base of every object a handler attaches to a key handle.
class TKitContext {
 public:
  virtual ~TKitContext() = default;
};
using TKitContextRef = std::shared_ptr<TKitContext>;

struct RRegFilterRule {
  std::string Mask;
  int32_t AccessFlags = 0;
  int64_t ControlFlags = 0;
};

class TcbfCBRegistry {
 public:
  // Parameters marked & are in-out: the handler may change them (see the contract above for what
  // the scripted backend does with the change).
  using TBeforeCreateKeyEvent = std::function<void(
      TcbfCBRegistry* Sender, const std::string& FullName, int32_t DesiredAccess,
      int64_t& KeyHandle, TKitContextRef& KeyHandleContext, int32_t& GrantedAccess,
      TKitContextRef& KeyContext, bool& StopFiltering, int32_t& ResultCode)>;
  using TBeforeOpenKeyEvent = TBeforeCreateKeyEvent;
  using TBeforeRenameKeyEvent = std::function<void(
      TcbfCBRegistry* Sender, const TKitContextRef& KeyContext, const std::string& NewName,
      bool& Processed, bool& FireAfterEvent, bool& StopFiltering, int32_t& ResultCode)>;
  // BinaryValue points to BinaryValueSize bytes that live only during the call.
  using TBeforeSetValueEvent = std::function<void(
      TcbfCBRegistry* Sender, const TKitContextRef& KeyContext, const std::string& ValueName,
      int32_t ValueType, int64_t IntegerValue, const std::string& StringValue,
      const uint8_t* BinaryValue, int32_t BinaryValueSize, bool& Processed, bool& FireAfterEvent,
      bool& StopFiltering, int32_t& ResultCode)>;
  using TBeforeDeleteValueEvent = std::function<void(
      TcbfCBRegistry* Sender, const TKitContextRef& KeyContext, const std::string& ValueName,
      bool& Processed, bool& FireAfterEvent, bool& StopFiltering, int32_t& ResultCode)>;
  // After-events arrive whatever the operation's outcome; Status is its Win32 error code.
  using TAfterEvent =
      std::function<void(TcbfCBRegistry* Sender, const TKitContextRef& KeyContext, int32_t& Status,
                         bool& Processed, bool& StopFiltering, int32_t& ResultCode)>;
  using TCleanupKeyContextEvent =
      std::function<void(TcbfCBRegistry* Sender, TKitContextRef& KeyContext, int32_t& ResultCode)>;

  TcbfCBRegistry();
  // Stops the filter first (StopFilter), so no handler runs once the component is gone.
  ~TcbfCBRegistry();
  TcbfCBRegistry(const TcbfCBRegistry&) = delete;
  TcbfCBRegistry& operator=(const TcbfCBRegistry&) = delete;

  // Binds the component to the kit's driver installed under `ProductGUID`. Throws on an empty id.
  void Initialize(const std::string& ProductGUID);
  // Starts delivering events (Timeout: milliseconds the kit waits for a handler; the scripted
  // backend waits for every handler). Throws when not initialised, already active, or when the
  // backend cannot start (see Backends); the component is then inactive.
  void StartFilter(int32_t Timeout);
  // Ends delivery, waits for handlers in progress, releases every key context (raising
  // OnCleanupKeyContext for each). Harmless when not active.
  void StopFilter();
  bool Active() const;

  // Read when StartFilter runs.
  bool SerializeEvents() const;
  void SetSerializeEvents(bool value);

  // Adds a rule for key names matching `Mask` ('*' and '?', case ignored). A rule whose mask is
  // already present gets the new flags added, so all flags given for one mask apply together.
  // Throws on an empty mask and on AccessFlags other than 0 (the component only observes).
  void AddFilterRule(const std::string& Mask, int32_t AccessFlags, int64_t ControlFlags);
  // The rules, in the order their masks were first added.
  std::vector<RRegFilterRule> FilterRules() const;

  // The process that issued the operation whose event is being handled on this thread; 0 and ""
  // outside a handler of this component.
  uint32_t GetOriginatorProcessId() const;
  std::string GetOriginatorProcessName() const;

  // Open key handles for which the kit holds a context.
  size_t KeyContexts() const;

  TBeforeCreateKeyEvent OnBeforeCreateKey;
  TBeforeOpenKeyEvent OnBeforeOpenKey;
  TBeforeRenameKeyEvent OnBeforeRenameKey;
  TBeforeSetValueEvent OnBeforeSetValue;
  TBeforeDeleteValueEvent OnBeforeDeleteValue;
  TAfterEvent OnAfterSetValue;
  TAfterEvent OnAfterDeleteValue;
  TAfterEvent OnAfterRenameKey;
  TCleanupKeyContextEvent OnCleanupKeyContext;

  // The component's working state, shared with its backend (filter/cbregistry_source.h).
  struct TState;

 private:
  std::shared_ptr<TState> state_;
};
