// What a registry source (platform or scripted) sees of TcbfCBRegistry: one record per observed
// operation, handed to the component's state, which follows handles and names, matches the rules
// and raises the events. Not for the monitors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filter/cbregistry.h"

enum class TRegOperation {
  BeforeCreateKey,
  BeforeOpenKey,
  BeforeRenameKey,
  BeforeSetValue,
  BeforeDeleteValue,
  AfterSetValue,
  AfterDeleteValue,
  AfterRenameKey,
  CloseKey,
};

// One observed operation. KeyHandle names the handle; FullName is required for create/open and
// optional otherwise (it names the key of a handle opened before the source started).
struct RRegOperation {
  TRegOperation Kind = TRegOperation::BeforeOpenKey;
  int64_t KeyHandle = 0;
  std::string FullName;
  int32_t DesiredAccess = 0;
  std::string NewName;
  std::string ValueName;
  int32_t ValueType = 0;
  int64_t IntegerValue = 0;
  std::string StringValue;
  std::vector<uint8_t> BinaryValue;
  int32_t Status = 0;
  uint32_t OriginatorProcessId = 0;
  std::string OriginatorProcessName;
};

// A running platform source. Its destructor ends delivery: once it returns, the source calls
// Deliver no more and has no thread left. Never destroyed from one of its own deliveries.
class TRegistrySource {
 public:
  virtual ~TRegistrySource() = default;
};

struct TcbfCBRegistry::TState {
  explicit TState(TcbfCBRegistry* component) : owner(component) {}

  // Raises what the operation calls for. Returns at once when the component is not active. A
  // handler that throws does not stop the kit's bookkeeping; Deliver then throws ECBFilter naming
  // the event, after the operation has been taken.
  void Deliver(const RRegOperation& op);

  // Ends delivery and waits for the handlers in progress; returns the contexts the kit held.
  // false when the component was not active.
  bool Deactivate(std::vector<TKitContextRef>* released);
  // Raises OnCleanupKeyContext for `context` and drops the kit's reference.
  void Cleanup(TKitContextRef context, uint32_t pid, const std::string& process,
               std::string* handler_error);
  // True on a thread that runs a handler of this component now.
  bool InHandler() const;

  struct RKeyHandle {
    std::string name;  // the key's full name, as opened or as renamed since
    TKitContextRef context;
    bool stopped = false;  // a handler asked for no more events on this handle
    std::string pending_new_name;
  };

  TcbfCBRegistry* const owner;
  mutable std::mutex mu;  // guards every member below except `serial`
  std::condition_variable idle;
  bool initialized = false;
  bool active = false;
  bool serialize = false;      // the SerializeEvents setting
  bool serialize_now = false;  // as it was when the filter started
  TKitBackend backend = TKitBackend::Platform;
  int in_flight = 0;
  std::vector<RRegFilterRule> rules;
  std::map<int64_t, RKeyHandle> handles;
  // The running platform source, if any.
  std::unique_ptr<TRegistrySource> platform;
  std::mutex serial;  // held around each handler call while serialize_now

 private:
  int64_t MatchFlags(const std::string& name) const;  // mu held
  void OpenKey(const RRegOperation& op, std::string* handler_error);
  void KeyEvent(const RRegOperation& op, std::string* handler_error);
  void CloseKey(const RRegOperation& op, std::string* handler_error);
  template <class Call>
  void Raise(uint32_t pid, const std::string& process, const char* event, Call&& call,
             std::string* handler_error);
};

// The platform's registry source; throws ECBFilter when the platform has none, or cannot start,
// leaving the state inactive (filter/linux, filter/windows). A source that starts keeps itself in
// `state->platform` and marks the state active.
void StartPlatformRegistrySource(const std::shared_ptr<TcbfCBRegistry::TState>& state);

// The scripted source: registers the registry event names with the script feed, and removes them.
void StartScriptedRegistrySource(const std::shared_ptr<TcbfCBRegistry::TState>& state);
void StopScriptedRegistrySource(const TcbfCBRegistry::TState* state);
