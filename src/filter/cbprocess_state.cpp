// The working state of TcbfCBProcess: image memory, rules, own requests, and the raising of events.
#include <exception>
#include <unordered_set>

#include "filter/cbprocess_source.h"
#include "filter/mask.h"

namespace {

// The component state and event whose handler runs on this thread; the query methods below answer
// from them before they consult the shared map.
thread_local const TcbfCBProcess::TState* t_handler_state = nullptr;
thread_local const RProcessEvent* t_event = nullptr;

// Sets the thread's handler context for the duration of one handler call.
class THandlerScope {
 public:
  // Saves the previous context so that a nested Raise on the same thread restores the outer one
  // when it ends.
  THandlerScope(const TcbfCBProcess::TState* state, const RProcessEvent* ev)
      : prev_state_(t_handler_state), prev_event_(t_event) {
    t_handler_state = state;
    t_event = ev;
  }
  ~THandlerScope() {
    t_handler_state = prev_state_;
    t_event = prev_event_;
  }

 private:
  const TcbfCBProcess::TState* prev_state_;
  const RProcessEvent* prev_event_;
};

}  // namespace

std::string_view ProcessImageName(std::string_view image_path) {
  // /usr/bin/ls gives ls, C:\x.exe gives x.exe, and a path without a separator comes back whole.
  size_t cut = image_path.find_last_of("/\\");
  return cut == std::string_view::npos ? image_path : image_path.substr(cut + 1);
}

bool ProcessRuleMatches(std::string_view rule, std::string_view image_path) {
  if (rule.empty()) return false;
  std::string_view name = ProcessImageName(image_path);
  // A rule with * or ? is a mask tested against the last path element only, never against the full
  // path.
  if (rule.find_first_of("*?") != std::string_view::npos) return KitMaskMatches(rule, name);
  // A leading dot makes the rule a suffix: .exe matches C:\Tools\APP.EXE, case ignored.
  if (rule.front() == '.') {
    return name.size() >= rule.size() &&
           KitSameTextIgnoringCase(name.substr(name.size() - rule.size()), rule);
  }
  return KitSameTextIgnoringCase(rule, name) || KitSameTextIgnoringCase(rule, image_path);
}

// --- rules and own requests ---

int TcbfCBProcess::TState::Match(std::string_view image) const {
  int found = 0;
  for (const RProcessFilterRule& r : rules) {
    if (ProcessRuleMatches(r.Name, image)) {
      // The first IncludeChildren match ends the scan with 2; a plain match only records 1 and the
      // scan keeps looking.
      if (r.IncludeChildren) return 2;
      found = 1;
    }
  }
  return found;
}

bool TcbfCBProcess::TState::IsOwn(uint32_t pid, uint32_t creating_pid) const {
  // Own requests are dropped only when FilterOwnRequests is off and the sensor's pid is known; a
  // process is then own when it is the sensor or the sensor created it.
  return !filter_own && own_pid != 0 && (pid == own_pid || creating_pid == own_pid);
}

// --- facts from the sources ---

namespace {

TcbfCBProcess::TState::RTracked Learnt(const RLiveProcess& p) {
  TcbfCBProcess::TState::RTracked t;
  t.image = p.ImageFileName;
  // A scan reports only the parent, so both the creating pid and the creating tid take its pid.
  t.creating_pid = t.creating_tid = p.ParentProcessId;
  t.user_known = p.UserKnown;
  t.uid = p.UserId;
  return t;
}

}  // namespace

void TcbfCBProcess::TState::Seen(const RLiveProcess& p) {
  std::lock_guard<std::mutex> g(mu);
  // try_emplace keeps an entry already learnt from a fork or an exec; a scan never overwrites it.
  processes.try_emplace(p.ProcessId, Learnt(p));
}

void TcbfCBProcess::TState::Resync(const std::vector<RLiveProcess>& alive) {
  std::unordered_set<uint32_t> ids;
  for (const RLiveProcess& p : alive) ids.insert(p.ProcessId);
  std::lock_guard<std::mutex> g(mu);
  // Drops every tracked process that the scan did not find alive, including any whose exit was
  // among the lost events.
  for (auto it = processes.begin(); it != processes.end();) {
    it = ids.count(it->first) ? std::next(it) : processes.erase(it);
  }
  for (const RLiveProcess& p : alive) {
    auto [it, learnt] = processes.try_emplace(p.ProcessId, Learnt(p));
    if (!learnt && p.UserKnown) {  // uid changes may have been among the lost
      it->second.user_known = true;
      it->second.uid = p.UserId;
    }
  }
}

void TcbfCBProcess::TState::Forked(uint32_t parent_pid, uint32_t parent_tid, uint32_t child_pid) {
  std::lock_guard<std::mutex> g(mu);
  RTracked child;
  auto parent = processes.find(parent_pid);
  // With an unknown parent the child starts with no image, is not included and has no uid or file,
  // but it still records its creator.
  if (parent != processes.end()) {
    child.image = parent->second.image;
    child.included = parent->second.included;
    child.user_known = parent->second.user_known;
    child.uid = parent->second.uid;
    child.file_known = parent->second.file_known;
    child.file = parent->second.file;
    child.creator_image = parent->second.image;
  }
  child.creating_pid = parent_pid;
  child.creating_tid = parent_tid;
  processes[child_pid] = std::move(child);  // replaces what a reused id left behind
}

void TcbfCBProcess::TState::UserChanged(uint32_t pid, uint32_t uid) {
  std::lock_guard<std::mutex> g(mu);
  auto it = processes.find(pid);
  if (it == processes.end()) return;
  it->second.user_known = true;
  it->second.uid = uid;
}

bool TcbfCBProcess::TState::Executed(const RExecFacts& f, RProcessEvent* ev) {
  std::lock_guard<std::mutex> g(mu);
  auto [it, unseen] = processes.try_emplace(f.ProcessId);  // unseen: no fork, no seed
  RTracked& t = it->second;
  // A creator named by the source replaces the one recorded from the fork.
  if (f.CreatorKnown) {
    t.creating_pid = f.CreatingProcessId;
    t.creating_tid = f.CreatingThreadId;
  }
  // The reported parent is the read one when known, else the creator: with no read parent and a
  // fork by 120, it is 120.
  const uint32_t parent = f.ParentKnown ? f.ParentProcessId : t.creating_pid;
  if (t.creating_pid == 0) {  // the kit did not see the fork: the parent created it
    t.creating_pid = parent;
    t.creating_tid = parent;
  }
  if (unseen && t.creating_pid != f.ProcessId) {  // what a fork would have passed on
    auto creator = processes.find(t.creating_pid);
    if (creator != processes.end()) {
      t.included = creator->second.included;
      t.creator_image = creator->second.image;
    }
  }
  // The uid tracked from forks and uid changes wins; the source's read fills it only when none is
  // known yet.
  if (!t.user_known && f.UserKnown) {
    t.user_known = true;
    t.uid = f.UserId;
  }
  // Each exec replaces the image and the file; an unread image becomes "" and is counted in
  // image_missed.
  t.image = f.ImageKnown ? f.ImageFileName : "";
  if (!f.ImageKnown) ++image_missed;
  t.file_known = f.FileKnown;
  t.file = f.File;
  const int match = Match(t.image);
  // Reported when a rule matches the new image or an IncludeChildren ancestor covers it; once
  // included, a process and its later forks stay included, even after execs of unmatched images.
  const bool reported = match != 0 || t.included;
  t.included = t.included || match == 2;
  // The memory is updated above whether or not an event results, so later queries and children
  // still see this exec.
  if (!active || !reported || IsOwn(f.ProcessId, t.creating_pid) || !owner->OnProcessCreation) {
    return false;
  }
  ev->Kind = TProcessEventKind::Creation;
  ev->ProcessId = f.ProcessId;
  ev->ParentProcessId = parent;
  ev->CreatingProcessId = t.creating_pid;
  // A creating tid of 0 falls back to the creating pid, and an originator of 0 falls back the same
  // way.
  ev->CreatingThreadId = t.creating_tid ? t.creating_tid : t.creating_pid;
  ev->OriginatorProcessId = f.OriginatorProcessId ? f.OriginatorProcessId : t.creating_pid;
  ev->ImageFileName = t.image;
  ev->FileOpenNameAvailable = f.ImageKnown;
  ev->CommandLine = f.CommandLine;
  ev->UserKnown = t.user_known;
  ev->UserId = t.uid;
  ev->FileKnown = t.file_known;
  ev->File = t.file;
  ev->CreatorImage = t.creator_image;
  if (ev->CreatorImage.empty()) {  // a creator the kit learnt after the fork (at the start)
    auto creator = processes.find(t.creating_pid);
    if (creator != processes.end() && creator->first != f.ProcessId) {
      ev->CreatorImage = creator->second.image;
    }
  }
  return true;
}

bool TcbfCBProcess::TState::Exited(uint32_t pid, const std::string& fallback_image,
                                   uint32_t originator, RProcessEvent* ev) {
  std::lock_guard<std::mutex> g(mu);
  RTracked t;
  auto it = processes.find(pid);
  if (it != processes.end()) {
    // The entry is taken out before any check, so an exit forgets the process even when nothing is
    // reported.
    t = std::move(it->second);
    processes.erase(it);
  }
  if (t.image.empty()) t.image = fallback_image;
  if (!active || (!t.included && Match(t.image) == 0) || IsOwn(pid, t.creating_pid) ||
      !owner->OnProcessTermination) {
    return false;
  }
  ev->Kind = TProcessEventKind::Termination;
  ev->ProcessId = pid;
  ev->CreatingProcessId = t.creating_pid;
  // Unlike a creation, a termination with no originator names the ending process itself.
  ev->OriginatorProcessId = originator ? originator : pid;
  ev->ImageFileName = std::move(t.image);
  ev->FileOpenNameAvailable = !ev->ImageFileName.empty();
  ev->UserKnown = t.user_known;
  ev->UserId = t.uid;
  ev->FileKnown = t.file_known;
  ev->File = t.file;
  return true;
}

// --- raising events ---

bool TcbfCBProcess::TState::InHandler() const { return t_handler_state == this; }

std::string TcbfCBProcess::TState::ImageOf(uint32_t pid) const {
  // Inside this component's handler the event answers first, because Exited has already erased an
  // ending process from the map.
  if (t_handler_state == this && t_event) {
    if (t_event->ProcessId == pid) return t_event->ImageFileName;  // gone from the memory, maybe
    // The creator's image when the process was created: the creator may be gone (and forgotten).
    if (t_event->Kind == TProcessEventKind::Creation && t_event->CreatingProcessId == pid &&
        !t_event->CreatorImage.empty()) {
      return t_event->CreatorImage;
    }
  }
  std::lock_guard<std::mutex> g(mu);
  auto it = processes.find(pid);
  return it == processes.end() ? "" : it->second.image;
}

bool TcbfCBProcess::TState::UserOf(uint32_t pid, uint32_t* uid) const {
  // For the event's own process the event's values answer even when UserKnown is false, so uid is
  // written while false is returned.
  if (t_handler_state == this && t_event && t_event->ProcessId == pid) {
    *uid = t_event->UserId;
    return t_event->UserKnown;
  }
  std::lock_guard<std::mutex> g(mu);
  auto it = processes.find(pid);
  if (it == processes.end() || !it->second.user_known) return false;
  *uid = it->second.uid;
  return true;
}

bool TcbfCBProcess::TState::FileOf(uint32_t pid, oskel::RExecutedFile* file) const {
  if (t_handler_state == this && t_event && t_event->ProcessId == pid) {
    *file = t_event->File;
    return t_event->FileKnown;
  }
  std::lock_guard<std::mutex> g(mu);
  auto it = processes.find(pid);
  if (it == processes.end() || !it->second.file_known) return false;
  *file = it->second.file;
  return true;
}

uint32_t TcbfCBProcess::TState::OriginatorOf() const {
  return t_handler_state == this && t_event ? t_event->OriginatorProcessId : 0;
}

// in_flight counts calls from the active check to the end of the handler; idle is notified when
// the last one finishes.
bool TcbfCBProcess::TState::Raise(const RProcessEvent& ev) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (!active) return false;
    ++in_flight;
  }
  bool ran = false;
  std::string error;
  {
    THandlerScope scope(this, &ev);
    const std::string name(ProcessImageName(ev.ImageFileName));
    int32_t result = 0;
    try {
      if (ev.Kind == TProcessEventKind::Creation && owner->OnProcessCreation) {
        owner->OnProcessCreation(owner, ev.ProcessId, ev.ParentProcessId, ev.CreatingProcessId,
                                 ev.CreatingThreadId, name, ev.ImageFileName,
                                 ev.FileOpenNameAvailable, ev.CommandLine, result);
        ran = true;
      } else if (ev.Kind == TProcessEventKind::Termination && owner->OnProcessTermination) {
        owner->OnProcessTermination(owner, ev.ProcessId, name, result);
        ran = true;
      }
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
  }
  {
    std::lock_guard<std::mutex> g(mu);
    // A failed handler is counted only as an error, never as delivered.
    if (!error.empty()) {
      ++handler_errors;
    } else if (ran) {
      ++delivered;
    }
    if (--in_flight == 0) idle.notify_all();
  }
  // The exception leaves only after in_flight has been lowered, so a throwing handler cannot keep
  // the state from becoming idle.
  if (!error.empty()) {
    const char* event =
        ev.Kind == TProcessEventKind::Creation ? "ProcessCreation" : "ProcessTermination";
    throw ECBFilter(std::string("the handler of ") + event + " failed: " + error);
  }
  return ran;
}
