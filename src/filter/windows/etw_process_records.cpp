/*
 * Receives the process session's records. OnRecord sorts them by provider and event id: a
 * lost-events record only sets loss_signalled_, and a start or stop is decoded and turned into
 * facts. The facts go to the shared state_, and the event it produces, if any, is handed to post_.
 * Undecodable records are counted, with a log line at most once per kReportEvery.
 */
#include "filter/windows/etw_process_records.h"

#include <string>
#include <utility>

#include "filter/windows/etw_process_decode.h"
#include "tools/log.h"

namespace oskel::win {

namespace {

constexpr auto kReportEvery = std::chrono::seconds(1);
constexpr ULONG kNoProcess = 0xFFFFFFFF;  // a header with no process context

unsigned PointerSize(const EVENT_HEADER& h) {
  if (h.Flags & EVENT_HEADER_FLAG_64_BIT_HEADER) return 8;
  if (h.Flags & EVENT_HEADER_FLAG_32_BIT_HEADER) return 4;
  // With neither flag set, the record's pointer size is taken to be this build's own.
  return sizeof(void*);
}

}  // namespace

TEtwProcessRecords::TEtwProcessRecords(std::shared_ptr<TcbfCBProcess::TState> state, TPost post,
                                       std::unique_ptr<TDevicePaths> paths)
    : state_(std::move(state)), post_(std::move(post)), paths_(std::move(paths)) {}

void TEtwProcessRecords::OnRecord(const EVENT_RECORD& r) {
  const EVENT_HEADER& h = r.EventHeader;
  if (IsEqualGUID(h.ProviderId, kRealTimeLostProvider)) {
    loss_signalled_ = true;
  } else if (IsEqualGUID(h.ProviderId, kKernelProcessProvider)) {
    if (h.EventDescriptor.Id == kEtwProcessStartEventId) {
      OnStart(r);
    } else if (h.EventDescriptor.Id == kEtwProcessStopEventId) {
      OnStop(r);
    }
  }
}

void TEtwProcessRecords::OnStart(const EVENT_RECORD& r) {
  const EVENT_HEADER& h = r.EventHeader;
  auto start = DecodeEtwProcessStart(h.EventDescriptor.Version, r.UserData, r.UserDataLength,
                                     PointerSize(h));
  if (!start) return CountMalformed("ProcessStart", h.EventDescriptor.Version);
  ++received_;
  RExecFacts f;
  f.ProcessId = start->ProcessId;
  f.ParentKnown = start->LayoutKnown;
  f.ParentProcessId = start->ParentProcessId;
  // With kNoProcess, CreatorKnown stays false and the creating ids stay 0.
  if (h.ProcessId != kNoProcess) {
    f.CreatorKnown = true;
    f.CreatingProcessId = h.ProcessId;
    f.CreatingThreadId = h.ThreadId;
  }
  // The event's kernel path is translated by paths_. An empty name, such as from an unknown
  // version, is read from the live process instead.
  f.ImageFileName = start->ImageName.empty() ? ReadProcessImagePath(f.ProcessId)
                                             : paths_->ToDosPath(start->ImageName);
  f.ImageKnown = !f.ImageFileName.empty();
  // Read from the process at the moment the record is handled, not from the event.
  f.CommandLine = ReadProcessCommandLine(f.ProcessId);
  RProcessEvent ev;
  if (state_->Executed(f, &ev)) post_(std::move(ev));
}

void TEtwProcessRecords::OnStop(const EVENT_RECORD& r) {
  const EVENT_HEADER& h = r.EventHeader;
  auto stop =
      DecodeEtwProcessStop(h.EventDescriptor.Version, r.UserData, r.UserDataLength, PointerSize(h));
  if (!stop) return CountMalformed("ProcessStop", h.EventDescriptor.Version);
  ++received_;
  RProcessEvent ev;
  // Only a decoded stop reaches state_. A malformed one returns early through CountMalformed.
  if (state_->Exited(stop->ProcessId, stop->ImageName, 0, &ev)) post_(std::move(ev));
}

void TEtwProcessRecords::CountMalformed(const char* what, unsigned version) {
  ++malformed_;
  const auto now = std::chrono::steady_clock::now();
  // A default time_point means nothing has been logged yet, so the first malformed record is
  // always reported. Later ones inside the second are only counted.
  if (last_malformed_report_ != std::chrono::steady_clock::time_point{} &&
      now - last_malformed_report_ < kReportEvery) {
    return;
  }
  last_malformed_report_ = now;
  oskel::Log("process source: " + std::to_string(malformed_.load()) +
             " undecodable Kernel-Process events so far (last: " + what + " version " +
             std::to_string(version) + ")");
}

}  // namespace oskel::win
