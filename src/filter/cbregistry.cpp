// The registry component's calls; the event dispatch is in cbregistry_dispatch.cpp.
#include "filter/cbregistry.h"

#include "filter/cbregistry_source.h"

TcbfCBRegistry::TcbfCBRegistry() : state_(std::make_shared<TState>(this)) {}

TcbfCBRegistry::~TcbfCBRegistry() {
  try {
    StopFilter();
  } catch (...) {
    // Only a handler can make StopFilter throw, and no handler runs a destructor of its kit.
  }
}

void TcbfCBRegistry::Initialize(const std::string& ProductGUID) {
  if (ProductGUID.empty()) {
    throw ECBFilter("registry component: Initialize needs the product identifier");
  }
  std::lock_guard<std::mutex> g(state_->mu);
  state_->initialized = true;
}

void TcbfCBRegistry::StartFilter(int32_t Timeout) {
  if (Timeout < 0) throw ECBFilter("registry component: a negative timeout is not valid");
  TKitBackend backend;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->initialized) {
      throw ECBFilter("registry component: StartFilter called before Initialize");
    }
    if (state_->active) throw ECBFilter("registry component: the filter is already started");
    backend = KitBackend();
    state_->backend = backend;
    state_->serialize_now = state_->serialize;
  }
  if (backend == TKitBackend::Platform) {
    // A platform source marks the state active once it runs (it throws when it cannot).
    StartPlatformRegistrySource(state_);
    return;
  }
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->active = true;  // before the registration, so the first fed line is delivered
  }
  StartScriptedRegistrySource(state_);
}

void TcbfCBRegistry::StopFilter() {
  if (state_->InHandler()) {
    throw ECBFilter("registry component: StopFilter cannot be called from an event handler");
  }
  bool scripted;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    scripted = state_->backend == TKitBackend::Scripted;
  }
  if (scripted) StopScriptedRegistrySource(state_.get());
  std::unique_ptr<TRegistrySource> platform;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    platform = std::move(state_->platform);
  }
  platform.reset();  // its delivery thread ends first: no Deliver can start after Deactivate
  std::vector<TKitContextRef> released;
  if (!state_->Deactivate(&released)) return;
  std::string ignored;  // no caller to report a clean-up handler's failure to
  for (TKitContextRef& context : released) state_->Cleanup(std::move(context), 0, "", &ignored);
}

bool TcbfCBRegistry::Active() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->active;
}

bool TcbfCBRegistry::SerializeEvents() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->serialize;
}

void TcbfCBRegistry::SetSerializeEvents(bool value) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->serialize = value;
}

void TcbfCBRegistry::AddFilterRule(const std::string& Mask, int32_t AccessFlags,
                                   int64_t ControlFlags) {
  if (Mask.empty()) throw ECBFilter("registry component: a filter rule needs a key mask");
  if (AccessFlags != 0) {
    throw ECBFilter(
        "registry component: access rules are not supported (the sensor only observes)");
  }
  std::lock_guard<std::mutex> g(state_->mu);
  for (RRegFilterRule& rule : state_->rules) {
    if (KitSameTextIgnoringCase(rule.Mask, Mask)) {
      rule.ControlFlags |= ControlFlags;
      return;
    }
  }
  state_->rules.push_back(RRegFilterRule{Mask, AccessFlags, ControlFlags});
}

std::vector<RRegFilterRule> TcbfCBRegistry::FilterRules() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->rules;
}

size_t TcbfCBRegistry::KeyContexts() const {
  std::lock_guard<std::mutex> g(state_->mu);
  size_t n = 0;
  for (const auto& [handle, key] : state_->handles) n += key.context ? 1 : 0;
  return n;
}
