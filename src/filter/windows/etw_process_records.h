// What the Windows process source does with each ETW record it consumes, apart from the session:
// decode, read what the event lacks from the running process, hand the facts to the component's
// state, and pass the events to report on. Windows only; driven by synthetic records in tests.
#pragma once

// clang-format off
#include "tools/windows.h"
#include <evntcons.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "filter/cbprocess_source.h"
#include "filter/windows/process_facts_windows.h"

namespace oskel::win {

// Microsoft-Windows-Kernel-Process
inline constexpr GUID kKernelProcessProvider = {
    0x22FB2CD6, 0x0E7B, 0x422B, {0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16}};
inline constexpr ULONGLONG kKernelProcessKeyword = 0x10;  // WINEVENT_KEYWORD_PROCESS
// Lost_Event: the records ETW itself sends a real-time consumer when events or buffers were lost.
inline constexpr GUID kRealTimeLostProvider = {
    0x6A399AE0, 0x4BC6, 0x4DE9, {0x87, 0x0B, 0x36, 0x57, 0xF8, 0x94, 0x7E, 0x7E}};

class TEtwProcessRecords {
 public:
  using TPost = std::function<void(RProcessEvent)>;

  // `post` gets each event to report, on the consuming thread. `paths` maps image names.
  TEtwProcessRecords(std::shared_ptr<TcbfCBProcess::TState> state, TPost post,
                     std::unique_ptr<TDevicePaths> paths);

  // One record, on the consuming thread. ProcessStart (event 1): the facts go to
  // TState::Executed, the creator being the process and thread of the event's header (the start
  // is reported in the creator's context); the image name comes from the event, mapped to its
  // drive, or from the running process when the event's version is unknown; the command line is
  // read from the process at once. ProcessStop (event 2): TState::Exited, with the event's short
  // image name for a process the kit does not know. Records of other providers and events are
  // ignored; a lost-event record sets LossSignalled. An undecodable payload is counted and
  // logged (at most one line a second).
  void OnRecord(const EVENT_RECORD& record);

  uint64_t Received() const { return received_; }    // process events decoded
  uint64_t Malformed() const { return malformed_; }  // process events not decoded
  // Whether a lost-event record came since the last call.
  bool TakeLossSignal() { return std::exchange(loss_signalled_, false); }

 private:
  void OnStart(const EVENT_RECORD& r);
  void OnStop(const EVENT_RECORD& r);
  void CountMalformed(const char* what, unsigned version);

  std::shared_ptr<TcbfCBProcess::TState> state_;
  TPost post_;
  std::unique_ptr<TDevicePaths> paths_;
  bool loss_signalled_ = false;
  std::chrono::steady_clock::time_point last_malformed_report_{};
  std::atomic<uint64_t> received_{0}, malformed_{0};
};

}  // namespace oskel::win
