// The Linux file source of TcbfCBMonitor: one fanotify group of the notification class (never a
// permission event, so no file operation ever waits for the sensor) that reports folder handles
// and entry names (FAN_REPORT_DFID_NAME), with a filesystem mark on every watched file system
// (filter/linux/fanotify_mounts.h). Needs root (CAP_SYS_ADMIN for the group and its marks,
// CAP_DAC_READ_SEARCH to turn handles back into paths).
//
// What the kernel is asked for follows the rules' flags: create -> FAN_CREATE and FAN_MOVED_TO
// (a file moved into a name), delete -> FAN_DELETE, write -> FAN_MODIFY, FAN_CLOSE_WRITE and
// FAN_ATTRIB (a mode change may bring a file into the executable set), read -> FAN_ACCESS and
// FAN_CLOSE; with FAN_ONDIR so folders created and deleted are reported too, and FAN_MOVED_FROM
// (the name a file leaves is its deletion there; a renamed folder drops the path cache). The two
// halves of a rename come as two events (FAN_RENAME, Linux 5.17, would pair them; nothing here
// needs the pair). A kernel queue without limit (FAN_UNLIMITED_QUEUE): the queue that
// may overflow is our own, bounded one below, whose losses are counted.
//
// Threads: a reader only moves what read() returns, whole buffers, into an in-memory queue
// (bounded, kQueueBytes by default; a buffer that does not fit is dropped and its events counted)
// and never waits on anything else. A dispatcher takes the buffers in order and, per event: drops
// the sensor's own process, keeps only what a rule wants by the entry's name (or, for the
// executable set, by the file's place, mode or head, read once per write sequence:
// fanotify_executables.h), resolves the path, computes Position (fanotify_sequences.h) and hands
// the operation to the component. A burst of
// losses (kernel FAN_Q_OVERFLOW or our queue full) writes one line to the diagnostic log when it
// starts and one with its counts when it ends (a second without loss, or the stop). A stop removes
// the marks, still takes what the kernel queued before it (for up to 300 ms, then only counting
// it) and hands over what is queued, for up to two seconds: what it could not is counted in
// Dropped and logged, so every event taken from the kernel is handed over or counted.
//
// Every event with a name is handed on: in a folder gone with nothing known of it, as
// kGoneFolder/name (fanotify_paths.h), counted in Unresolved, one log line per burst. Such an event
// waits for the next buffer (up to kHoldUnknownFor), where the folder's own removal may name it.
// The reader also follows the mount table: file systems mounted later are taken in and marked,
// those unmounted let go; no descriptor is kept on any (each stays unmountable).
//
// Limits: the kernel folds repeated operations on one name by one process that still wait in its
// queue into one event, so two quick open-write-close sequences may give one write event. Writes
// through a shared memory map are not reported by the kernel. A folder moved raises nothing (its
// files keep their events under the new path from then on).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "filter/cbmonitor_source.h"
#include "filter/linux/fanotify_events.h"
#include "filter/linux/fanotify_executables.h"
#include "filter/linux/fanotify_fd.h"
#include "filter/linux/fanotify_mounts.h"
#include "filter/linux/fanotify_paths.h"
#include "filter/linux/fanotify_sequences.h"

namespace oskel::fanotify {

// The fanotify event mask that reports what the FS_NE_ `flags` ask for; 0 for none.
uint64_t KernelMask(int64_t flags);

// The bound of the in-memory queue of sources started after this call (bytes of kernel records;
// default TFanotifySource::kQueueBytes). The queue always takes a buffer when it is empty.
void SetFanotifyQueueBytes(size_t bytes);

// Whether sources started after this call place write sequences by offset (fanotify_sequences.h;
// the default) or give every sequence's first write Position 0. For the bench that compares them.
void SetFanotifyPlaceWrites(bool place);

class TFanotifySource : public TFileSource {
 public:
  static constexpr size_t kReadBytes = 256 * 1024;
  static constexpr size_t kQueueBytes = 16 * 1024 * 1024;
  static constexpr long kPollMs = 500;   // the reader looks at the loss burst this often
  static constexpr long kGatherMs = 100;  // the reader waits this long before reading a batch
  // At a stop the reader still takes what the kernel queued before it, for at most this long, and
  // then, for at most kCountAtStop, reads what is left only to count it as dropped.
  static constexpr auto kReadAtStop = std::chrono::milliseconds(300);
  static constexpr auto kCountAtStop = std::chrono::milliseconds(500);
  // An event in a folder that cannot be named waits this long for the next buffer, at most.
  static constexpr auto kHoldUnknownFor = std::chrono::milliseconds(100);
  static constexpr size_t kHoldUnknownAtMost = 4096;
  // A read this much short of the buffer took all the kernel held (an event is far smaller).
  static constexpr size_t kMaxEventBytes = 8192;
  // File times are taken from a clock that ticks every few milliseconds (a jiffy): a write may
  // carry a time up to a tick before it happened.
  static constexpr int64_t kFileTimeSlackNs = 20'000'000;

  // Opens the group, finds the file systems and starts the threads; marks the file systems when
  // `flags` asks for something. Throws ECBFilter with one readable line.
  static std::unique_ptr<TFanotifySource> Start(TcbfCBMonitor::TState* state, int64_t flags);
  ~TFanotifySource() override;

  void Watch(int64_t flags) override;
  RFileSourceStats Stats() const override;
  void Stop() override;

 private:
  explicit TFanotifySource(TcbfCBMonitor::TState* state) : state_(state) {}
  void ReadLoop();
  // Reads what the kernel has queued into the in-memory queue (or counts it lost when the queue is
  // full) until the kernel's queue is empty or `until`; false when the group failed (logged).
  bool ReadQueued(std::vector<char>& buf, int64_t& drained_ns,
                  std::chrono::steady_clock::time_point until);
  // Reads what the kernel still holds until its queue is empty or `until`, counting it as dropped
  // (one line); at a stop, once the marks are gone.
  void CountQueued(std::vector<char>& buf, std::chrono::steady_clock::time_point until);
  void DispatchLoop();
  // `seen_ns`: a time (RealTimeNs) before which every file write has its event in the buffers
  // read so far (fanotify_sequences.h).
  // `may_hold`: an event whose folder cannot be named may wait for the next buffer (held_).
  void Dispatch(const RFanEvent& ev, int64_t seen_ns, bool may_hold);
  // Handles the events held, named by what is known now or under kGoneFolder.
  void HandleHeld();
  // The path of one event's entry, resolved at its first use.
  struct RPath {
    bool resolved = false;
    TFound found = TFound::Unknown;
    std::string text;
  };
  // `executable`: the file was found in the executable set by its mode or first bytes.
  void Raise(TFileOperation kind, const RFanEvent& ev, RPath* path, int64_t position,
             uint32_t pid, bool executable);
  // A file's name appears (created, moved in) or goes (deleted, moved away).
  void CreateFile(const RFanEvent& ev, RPath* path, const std::string& file, int64_t seen_ns);
  void DeleteFile(const RFanEvent& ev, RPath* path, const std::string& file);
  // Writes, reads, closes and attribute changes of a file.
  void UseFile(const RFanEvent& ev, RPath* path, const std::string& file, int64_t seen_ns);
  // FAN_ATTRIB: a Write when the mode brings the file into the executable set.
  void ModeChanged(const RFanEvent& ev, RPath* path, const std::string& file, int64_t seen_ns);
  // Whether the file is in the executable set: known, its name or place, or read now
  // (`read_again`: a verdict "not in" is read again; one "in" holds until the name changes).
  // `moved_away`: the event's name no longer holds the file; it is read through its own handle
  // (FAN_REPORT_TARGET_FID, Linux 5.17; without it such a file is known by its name only).
  bool InExecutableSet(const RFanEvent& ev, RPath* path, const std::string& file,
                       bool read_again, bool moved_away = false);
  // Reports the file's Create held back until it qualified, if any.
  void RaisePendingCreate(const RFanEvent& ev, RPath* path, const std::string& file,
                          int64_t seen_ns);
  TFound ResolveOnce(const RFanEvent& ev, RPath* path);
  // Hands every folder event of a buffer to the resolver before its events are handled.
  void NoteFolders(const char* buf, size_t len);
  // Notes, per file, where in a buffer its placed writes are, before the buffer is handled: a
  // close or a sequence's start followed by another's writes must not learn from the file.
  void NoteWrites(const char* buf, size_t len);
  struct RLaterWrites {
    size_t last = 0;        // the index (from 1) of the file's last write in the buffer; 0: none
    uint32_t last_pid = 0;  // its process
    size_t last_other = 0;  // the last write by another process than last_pid
  };
  RLaterWrites LaterWrites(const std::string& file) const;
  // A loss, counted: one diagnostic line at the start of each burst of losses.
  void NoteLoss(uint64_t dropped, uint64_t overflows);
  // An event stored without its folder's path, or not stored for want of a name.
  void NoteUnnamed();
  // Once a burst has been quiet for a while (or at stop): one line with what it lost, and one
  // with what was stored without a path.
  void EndLossBurst(bool stopping);

  // A watched file system: its mount (the first in the table) and its fanotify fsid.
  struct RWatched {
    RMountEntry mount;
    std::string fsid;
  };
  // Reads the mount table and takes in the file systems mounted since, letting go of those
  // unmounted (`changed`: logs each; at the start, only refusals are logged).
  void TakeMounts(bool changed);
  // Whether `fs` can be watched (reachable, not hidden under another mount); its fsid if so.
  static bool CheckMount(const RMountEntry& fs, bool quiet, std::string* fsid);
  bool Mark(const RWatched& fs, uint64_t mask, std::string* error);

  TcbfCBMonitor::TState* const state_;
  TUniqueFd group_;
  TUniqueFd wake_;    // eventfd: stops the reader
  TUniqueFd mounts_;  // /proc/self/mounts: POLLPRI when a file system is mounted or unmounted

  std::mutex mounts_mu_;  // the watched file systems and the marks' mask
  std::vector<RWatched> file_systems_;
  std::set<std::string> refused_;  // devices not watched (reason logged once)
  uint64_t mask_ = 0;              // what the marks carry now
  uint32_t self_pid_ = 0;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  struct RChunk {
    std::vector<char> bytes;
    int64_t seen_ns = 0;
  };
  std::deque<RChunk> queue_;
  size_t queued_bytes_ = 0;
  size_t queue_limit_ = kQueueBytes;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_by_{};  // from a stop: what is queued by then only
  // stop_by_ for the dispatcher between two events of one buffer (0: no stop yet).
  std::atomic<int64_t> stop_by_ns_{0};

  // Dispatcher only.
  std::vector<RChunk> held_;  // events whose folder could not be named yet, one each
  TPathResolver paths_;
  TSequenceTracker sequences_;
  TExecutableFiles executables_;
  // What the rules want of the event being handled: the FS_NE_ flags of the masks that match its
  // name, and those of the executable set.
  struct RWant {
    int64_t masks = 0;
    int64_t executable = 0;
  } want_;
  bool MaskWants(TFileOperation kind) const { return (want_.masks & FileOperationFlag(kind)) != 0; }
  bool SetWants(TFileOperation kind) const {
    return (want_.executable & FileOperationFlag(kind)) != 0;
  }
  std::unordered_map<std::string, RLaterWrites> chunk_writes_;  // of the buffer being handled
  size_t event_index_ = 0;  // the event being handled in its buffer, from 1; 0 for one held
  static constexpr uint32_t kModeBits = 07111;  // the mode bits the executable set looks at

  std::mutex loss_mu_;
  bool in_loss_burst_ = false;
  std::chrono::steady_clock::time_point last_loss_;
  uint64_t burst_overflows_ = 0, burst_dropped_ = 0;  // the counts when the burst began
  struct RUnnamedBurst {
    bool active = false;
    std::chrono::steady_clock::time_point last;
    uint64_t unresolved = 0, unnamed = 0;  // the counts when the burst began
  } unnamed_burst_;

  std::atomic<uint64_t> received_{0}, overflows_{0}, dropped_{0}, unresolved_{0}, unnamed_{0};
  uint64_t reads_ = 0;  // reads that returned events; the reader thread only
  std::thread reader_, dispatcher_;
};

}  // namespace oskel::fanotify
