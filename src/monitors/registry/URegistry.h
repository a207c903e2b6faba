// The registry monitor: value writes, value deletions and key renames under the autostart keys
// (every key whose name holds CurrentVersion\Run), as complete events.
//
// Construction reads the Registry settings from Config ("Add", "Remove", "Edit": only 1 switches a
// kind on) and attaches the handlers; startfilter starts the kit's registry component and adds
// the rules. Each open or create of a key under the rules gets a TKeyContext; the before-handlers
// of a value write, a value deletion and a rename capture what the operation names into it, and
// the after-handler turns that into one stored event. The kit delivers the registry events one at
// a time (SerializeEvents), so the contexts need no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "filter/cbregistry.h"
#include "service/clock.h"

class TDatabase;

// The host facts every stored event carries, and the clock that stamps it. An empty function
// gives "".
struct TRegistryFacts {
  std::function<std::string()> FullyQualifiedDomainName;
  std::function<std::string()> LocalHostName;
  std::function<std::string()> CurrentUserName;
  std::shared_ptr<oskel::TClock> clock;  // null: the system clock
};

// Facts from Ttools (the service's own account, not the originator's) and the system clock.
TRegistryFacts SystemRegistryFacts();

class TRegistry {
 public:
  // TRegistry(store, SystemRegistryFacts()).
  explicit TRegistry(TDatabase& store);
  // Never throws: a failure of the kit ends construction quietly (no handler attached when
  // Initialize fails), and the monitor then stores nothing.
  TRegistry(TDatabase& store, TRegistryFacts facts);
  // Stops the component first: no handler runs once the monitor is gone.
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // SerializeEvents, StartFilter(5000), then the rules. A failure (on Linux always: no registry)
  // ends it with one diagnostic line, and the service goes on without registry events.
  void startfilter();

  const TcbfCBRegistry& Component() const { return *cbfRegistry; }

  // The handlers, with the kit's event signatures. They only observe: no in-out parameter but
  // KeyContext is changed, and no error leaves them.
  void BeforeCreateKeyHandler(TcbfCBRegistry* Sender, const std::string& FullName,
                              int32_t DesiredAccess, int64_t& KeyHandle,
                              TKitContextRef& KeyHandleContext, int32_t& GrantedAccess,
                              TKitContextRef& KeyContext, bool& StopFiltering, int32_t& ResultCode);
  void BeforeOpenKeyHandler(TcbfCBRegistry* Sender, const std::string& FullName,
                            int32_t DesiredAccess, int64_t& KeyHandle,
                            TKitContextRef& KeyHandleContext, int32_t& GrantedAccess,
                            TKitContextRef& KeyContext, bool& StopFiltering, int32_t& ResultCode);
  void BeforeRenameKeyHandler(TcbfCBRegistry* Sender, const TKitContextRef& KeyContext,
                              const std::string& NewName, bool& Processed, bool& FireAfterEvent,
                              bool& StopFiltering, int32_t& ResultCode);
  void BeforeSetValueHandler(TcbfCBRegistry* Sender, const TKitContextRef& KeyContext,
                             const std::string& ValueName, int32_t ValueType, int64_t IntegerValue,
                             const std::string& StringValue, const uint8_t* BinaryValue,
                             int32_t BinaryValueSize, bool& Processed, bool& FireAfterEvent,
                             bool& StopFiltering, int32_t& ResultCode);
  void BeforeDeleteValueHandler(TcbfCBRegistry* Sender, const TKitContextRef& KeyContext,
                                const std::string& ValueName, bool& Processed, bool& FireAfterEvent,
                                bool& StopFiltering, int32_t& ResultCode);
  void AfterSetValueHandler(TcbfCBRegistry* Sender, const TKitContextRef& KeyContext,
                            int32_t& Status, bool& Processed, bool& StopFiltering,
                            int32_t& ResultCode);
  void AfterDeleteValueHandler(TcbfCBRegistry* Sender, const TKitContextRef& KeyContext,
                               int32_t& Status, bool& Processed, bool& StopFiltering,
                               int32_t& ResultCode);
  void AfterRenameKeyHandler(TcbfCBRegistry* Sender, const TKitContextRef& KeyContext,
                             int32_t& Status, bool& Processed, bool& StopFiltering,
                             int32_t& ResultCode);
  void CleanupKeyContextHandler(TcbfCBRegistry* Sender, TKitContextRef& KeyContext,
                                int32_t& ResultCode);

 private:
  struct RAfterKind {
    const char* excluded;  // an originator whose name holds this text is not reported
    const char* action;
    const char* name;
  };
  void AfterEvent(const TKitContextRef& KeyContext, const RAfterKind& kind);
  void AttachHandlers();

  TDatabase& store_;
  TRegistryFacts facts_;
  std::unique_ptr<TcbfCBRegistry> cbfRegistry;
};

extern TRegistry* mRegistry;
