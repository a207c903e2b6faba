/*
 * Implements TcbfCBProcess's calls on a TState that is shared with the backends: settings,
 * initialisation, starting and stopping a source, the rule list, and process lookups forwarded to
 * the state. Every read or write of the state happens under state_->mu. A source is started,
 * stopped and destroyed outside that lock. Initialize must precede StartFilter. StopFilter stops
 * the source while still active, clears active, destroys the source, then waits until in_flight
 * reaches 0.
 */
#include "filter/cbprocess.h"

#include <cctype>

#include "filter/cbprocess_source.h"

namespace {

// Strips spaces and tabs only. "  a b\t" gives "a b"; an all-blank text gives "".
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts true, false, 1 or 0 in any letter case ("TRUE"). Anything else, "" or "yes" included,
// throws naming the setting.
bool ParseBool(const std::string& name, const std::string& value) {
  std::string v = Lower(value);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  throw ECBFilter("Config: " + name + " takes true or false, not \"" + value + "\"");
}

}  // namespace

TcbfCBProcess::TcbfCBProcess() : state_(std::make_shared<TState>(this)) {}

// Exceptions from StopFilter are swallowed here, because a destructor must not throw.
TcbfCBProcess::~TcbfCBProcess() {
  try {
    StopFilter();
  } catch (...) {
  }
}

// Without '=', substr(0, npos) takes the whole text as the name, and the call is a query. "
// FilterOwnRequests = TRUE" sets true. The name is checked before locking, so an unknown name
// leaves the state untouched.
std::string TcbfCBProcess::Config(const std::string& ConfigurationString) {
  const size_t eq = ConfigurationString.find('=');
  const std::string name = Trim(ConfigurationString.substr(0, eq));
  if (Lower(name) != "filterownrequests") {
    throw ECBFilter("Config: unknown setting \"" + name + "\"");
  }
  std::lock_guard<std::mutex> g(state_->mu);
  if (eq == std::string::npos) return state_->filter_own ? "true" : "false";
  state_->filter_own = ParseBool(name, Trim(ConfigurationString.substr(eq + 1)));
  return "";
}

void TcbfCBProcess::Initialize(const std::string& ProductGUID) {
  // A blank id such as "  " is refused. The id itself is not stored.
  if (Trim(ProductGUID).empty()) throw ECBFilter("Initialize: the product id is empty");
  std::lock_guard<std::mutex> g(state_->mu);
  state_->initialized = true;
}

void TcbfCBProcess::StartFilter(int32_t Timeout) {
  TKitBackend backend;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->initialized) {
      throw ECBFilter("StartFilter: the process component is not initialized");
    }
    // A second start while active returns without restarting or resetting the counters.
    if (state_->active) return;
    backend = KitBackend();
    state_->backend = backend;
    state_->own_pid = KitCurrentProcessId();
    // The counters restart at each start. stopped_stats keeps the previous source's counts until
    // replaced.
    state_->delivered = state_->handler_errors = state_->image_missed = 0;
    state_->active = true;  // the source may raise events as soon as it runs
  }
  // The scripted backend stores no source, so SourceDescription stays "".
  if (backend == TKitBackend::Scripted) {
    StartScriptedProcessSource(state_);
    return;
  }
  try {
    std::unique_ptr<TProcessSource> source = StartPlatformProcessSource(state_, Timeout);
    std::lock_guard<std::mutex> g(state_->mu);
    state_->source = std::move(source);
  } catch (...) {
    NoteKitStartFailure();
    std::lock_guard<std::mutex> g(state_->mu);
    state_->active = false;
    state_->processes.clear();
    throw;
  }
}

void TcbfCBProcess::StopFilter() {
  // A handler waiting for in_flight to reach 0 would wait on itself, so this throws instead.
  if (state_->InHandler()) {
    throw ECBFilter("StopFilter: called from a handler of the same process component");
  }
  TProcessSource* running = nullptr;
  TKitBackend backend;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->active) return;
    running = state_->source.get();
    backend = state_->backend;
  }
  // Still active: what the source took from the system before the stop reaches the handlers.
  if (running) running->Stop();
  std::unique_ptr<TProcessSource> source;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->active = false;
    source = std::move(state_->source);
    // Final counts are taken before the source is destroyed, so SourceStats still reports them
    // afterwards.
    if (source) state_->stopped_stats = source->Stats();
  }
  if (backend == TKitBackend::Scripted) StopScriptedProcessSource(state_.get());
  source.reset();  // joins the source's threads, with the handler each may be running
  std::unique_lock<std::mutex> g(state_->mu);
  // Also covers deliveries on scripted feed threads, which no source owns.
  state_->idle.wait(g, [this] { return state_->in_flight == 0; });
  state_->processes.clear();
}

bool TcbfCBProcess::Active() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->active;
}

void TcbfCBProcess::AddFilteredProcessByName(const std::string& ProcessName, bool IncludeChildren) {
  if (ProcessName.empty()) throw ECBFilter("AddFilteredProcessByName: the name is empty");
  std::lock_guard<std::mutex> g(state_->mu);
  for (RProcessFilterRule& r : state_->rules) {
    // Names compare ignoring case, and IncludeChildren can only turn on. Adding ("cmd.exe", false)
    // then ("CMD.EXE", true) leaves one rule, "cmd.exe", with IncludeChildren true.
    if (Lower(r.Name) == Lower(ProcessName)) {
      r.IncludeChildren = r.IncludeChildren || IncludeChildren;
      return;
    }
  }
  state_->rules.push_back(RProcessFilterRule{ProcessName, IncludeChildren});
}

std::vector<RProcessFilterRule> TcbfCBProcess::FilteredProcesses() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->rules;
}

std::string TcbfCBProcess::GetProcessName(uint32_t ProcessId) const {
  return state_->ImageOf(ProcessId);
}

bool TcbfCBProcess::GetProcessUserId(uint32_t ProcessId, uint32_t& UserId) const {
  return state_->UserOf(ProcessId, &UserId);
}

bool TcbfCBProcess::GetProcessImageFile(uint32_t ProcessId, oskel::RExecutedFile& File) const {
  return state_->FileOf(ProcessId, &File);
}

uint32_t TcbfCBProcess::GetOriginatorProcessId() const { return state_->OriginatorOf(); }

std::string TcbfCBProcess::SourceDescription() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->source ? state_->source->Describe() : "";
}

RProcessSourceStats TcbfCBProcess::SourceStats() const {
  std::lock_guard<std::mutex> g(state_->mu);
  // Counts come from the live source, else from the last stopped one. The delivery and error
  // counts always come from the state itself.
  RProcessSourceStats s = state_->source ? state_->source->Stats() : state_->stopped_stats;
  s.Delivered = state_->delivered;
  s.HandlerErrors = state_->handler_errors;
  s.ImageMissed = state_->image_missed;
  return s;
}
