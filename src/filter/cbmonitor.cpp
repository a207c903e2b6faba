#include "filter/cbmonitor.h"

#include <filesystem>
#include <system_error>

#include "filter/cbmonitor_source.h"

namespace {

// The form in which a source reports the path: absolute, with symbolic links in the existing part
// resolved, so "./data.db" and "/var/run/x" match what the kernel names.
std::string NormalizeOwnPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
  return ec ? path : p.string();
}

}  // namespace

TcbfCBMonitor::TcbfCBMonitor() : state_(std::make_shared<TState>(this)) {}

TcbfCBMonitor::~TcbfCBMonitor() {
  try {
    StopFilter();
  } catch (...) {
  }
}

void TcbfCBMonitor::Initialize(const std::string& ProductGUID) {
  if (ProductGUID.empty()) throw ECBFilter("file filter: Initialize needs the product identifier");
  std::lock_guard<std::mutex> g(state_->mu);
  state_->initialized = true;
}

void TcbfCBMonitor::StartFilter() {
  std::vector<std::string> own;
  for (const std::string& p : KitOwnFiles()) {
    if (!p.empty()) own.push_back(NormalizeOwnPath(p));
  }
  int64_t flags;
  TKitBackend backend = KitBackend();
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->initialized) {
      throw ECBFilter("file filter: StartFilter needs Initialize with the product identifier");
    }
    if (state_->active) return;
    state_->own_files = std::move(own);
    state_->own_pid = KitCurrentProcessId();
    state_->backend = backend;
    state_->delivered = 0;
    state_->active = true;  // before the source starts, so its first events are not lost
    flags = state_->WatchedFlags();
  }
  try {
    if (backend == TKitBackend::Scripted) {
      StartScriptedFileSource(state_);
    } else {
      std::unique_ptr<TFileSource> source = StartPlatformFileSource(state_.get(), flags);
      std::lock_guard<std::mutex> g(state_->mu);
      // A rule added while the source started has not reached it yet.
      if (state_->WatchedFlags() != flags) source->Watch(state_->WatchedFlags());
      state_->source = std::move(source);
    }
  } catch (...) {
    if (backend == TKitBackend::Platform) NoteKitStartFailure();
    std::lock_guard<std::mutex> g(state_->mu);
    state_->active = false;
    throw;
  }
}

void TcbfCBMonitor::StopFilter() {
  TFileSource* source = nullptr;
  TKitBackend backend;
  bool in_handler;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->active) return;
    backend = state_->backend;
    source = state_->source.get();
    in_handler = state_->InHandler();
  }
  // Still active: what the source took from the platform before the stop reaches the handlers.
  // (A handler calling StopFilter would wait for itself: its source is not stopped first.)
  if (source && !in_handler) source->Stop();
  std::unique_ptr<TFileSource> stopped;
  {
    std::unique_lock<std::mutex> g(state_->mu);
    state_->active = false;
    if (!in_handler) state_->idle.wait(g, [&] { return state_->in_flight == 0; });
    stopped = std::move(state_->source);
    if (stopped) {
      state_->stopped_stats = stopped->Stats();
      state_->stopped_stats.Delivered = state_->delivered;
    }
  }
  if (backend == TKitBackend::Scripted) StopScriptedFileSource(state_.get());
  stopped.reset();  // joins the source's threads
}

bool TcbfCBMonitor::Active() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->active;
}

bool TcbfCBMonitor::ProcessCachedIORequests() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->cached_io;
}

void TcbfCBMonitor::SetProcessCachedIORequests(bool value) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->cached_io = value;
}

bool TcbfCBMonitor::AddFilterRule(const std::string& Mask, int64_t Flags) {
  Flags &= FS_NE_ALL;
  if (Mask.empty() || Flags == 0) return false;
  std::lock_guard<std::mutex> g(state_->mu);
  std::vector<RFileFilterRule> rules = state_->rules;
  bool found = false;
  for (RFileFilterRule& r : rules) {
    if (KitSameTextIgnoringCase(r.Mask, Mask)) {
      r.Flags |= Flags;
      found = true;
      break;
    }
  }
  if (!found) rules.push_back(RFileFilterRule{Mask, Flags});
  const int64_t before = state_->WatchedFlags();
  int64_t after = 0;
  for (const RFileFilterRule& r : rules) after |= r.Flags;
  // The source learns of new flags before the rule takes effect; if it cannot watch them, the
  // rules stay as they were.
  if (state_->source && after != before) state_->source->Watch(after);
  state_->rules = std::move(rules);
  return true;
}

bool TcbfCBMonitor::AddExecutableSetRule(int64_t Flags) {
  Flags &= FS_NE_ALL;
  if (Flags == 0) return false;
  std::lock_guard<std::mutex> g(state_->mu);
  const int64_t before = state_->WatchedFlags();
  const int64_t after = before | Flags;
  if (state_->source && after != before) state_->source->Watch(after);
  state_->executable_flags |= Flags;
  return true;
}

int64_t TcbfCBMonitor::ExecutableSetFlags() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->executable_flags;
}

std::vector<RFileFilterRule> TcbfCBMonitor::FilterRules() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->rules;
}

uint32_t TcbfCBMonitor::GetOriginatorProcessId() const { return state_->Originator(); }

RFileSourceStats TcbfCBMonitor::SourceStats() const {
  std::lock_guard<std::mutex> g(state_->mu);
  if (!state_->source) return state_->stopped_stats;
  RFileSourceStats stats = state_->source->Stats();
  stats.Delivered = state_->delivered;
  return stats;
}
