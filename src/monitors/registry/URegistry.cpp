#include "monitors/registry/URegistry.h"

#include <exception>
#include <string>
#include <utility>

#include "store/UDatabase.h"
#include "tools/log.h"

TRegistry* mRegistry = nullptr;

namespace {

constexpr const char* kProductGuid = "{713CC6CE-B3E2-4fd9-838D-E28F558F6866}";
constexpr const char* kRunMask = "*CurrentVersion\\Run*";
constexpr const char* kAdvancedMask =
    "*SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced*";
// The after-events the monitor stores, and the before-events whose value it captures for them.
constexpr int64_t kValueAndRenameFlags = REG_CE_AFTER_SET_VALUE | REG_CE_AFTER_DELETE_VALUE |
                                         REG_CE_AFTER_RENAME_KEY | REG_CE_BEFORE_SET_VALUE |
                                         REG_CE_BEFORE_DELETE_VALUE;

}  // namespace

TRegistry::TRegistry(TDatabase& store, TRegistryFacts facts)
    : store_(store), facts_(std::move(facts)), cbfRegistry(std::make_unique<TcbfCBRegistry>()) {
  if (!facts_.clock) facts_.clock = oskel::SystemClock();
  try {
    cbfRegistry->Initialize(kProductGuid);
    AttachHandlers();
  } catch (...) {
    // Construction ends quietly; what is attached stays attached.
  }
}

TRegistry::~TRegistry() {
  // Explicitly, while this object is whole: stopping raises OnCleanupKeyContext on our handler.
  try {
    cbfRegistry->StopFilter();
  } catch (...) {
  }
}

void TRegistry::AttachHandlers() {
  TcbfCBRegistry& c = *cbfRegistry;
  c.OnBeforeCreateKey = [this](auto&&... a) { BeforeCreateKeyHandler(a...); };
  c.OnBeforeOpenKey = [this](auto&&... a) { BeforeOpenKeyHandler(a...); };
  // Releasing a context when the kit closes its handle keeps a long run from growing.
  c.OnCleanupKeyContext = [this](auto&&... a) { CleanupKeyContextHandler(a...); };
  if (store_.GetConfig("Registry", "Add") == 1) {
    c.OnBeforeSetValue = [this](auto&&... a) { BeforeSetValueHandler(a...); };
    c.OnAfterSetValue = [this](auto&&... a) { AfterSetValueHandler(a...); };
  }
  if (store_.GetConfig("Registry", "Remove") == 1) {
    c.OnBeforeDeleteValue = [this](auto&&... a) { BeforeDeleteValueHandler(a...); };
    c.OnAfterDeleteValue = [this](auto&&... a) { AfterDeleteValueHandler(a...); };
  }
  if (store_.GetConfig("Registry", "Edit") == 1) {
    c.OnBeforeRenameKey = [this](auto&&... a) { BeforeRenameKeyHandler(a...); };
    c.OnAfterRenameKey = [this](auto&&... a) { AfterRenameKeyHandler(a...); };
  }
}

void TRegistry::startfilter() {
  try {
    cbfRegistry->SetSerializeEvents(true);
    cbfRegistry->StartFilter(5000);
    // Registered whatever the settings say: an event without a handler has no effect.
    cbfRegistry->AddFilterRule(kRunMask, 0, REG_CE_BEFORE_CREATE_KEY);
    cbfRegistry->AddFilterRule(kAdvancedMask, 0, REG_CE_BEFORE_CREATE_KEY);
    cbfRegistry->AddFilterRule(kRunMask, 0, REG_CE_BEFORE_OPEN_KEY);
    cbfRegistry->AddFilterRule(kAdvancedMask, 0, REG_CE_BEFORE_OPEN_KEY);
    cbfRegistry->AddFilterRule(kRunMask, 0, REG_CE_BEFORE_RENAME_KEY);
    cbfRegistry->AddFilterRule(kAdvancedMask, 0, REG_CE_BEFORE_RENAME_KEY);
    cbfRegistry->AddFilterRule(kRunMask, 0, kValueAndRenameFlags);
    cbfRegistry->AddFilterRule(kAdvancedMask, 0, kValueAndRenameFlags);
  } catch (const std::exception& e) {
    // A monitor that silently watches nothing would pass for one that saw nothing.
    oskel::Log(std::string("error start registry filter: ") + e.what());
  } catch (...) {
    oskel::Log("error start registry filter: unknown error");
  }
}
