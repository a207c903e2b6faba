// Turns decoded Microsoft-Windows-Kernel-File events (filter/windows/etw_file_decode.h) into the
// file operations the kit's file component reports. Portable: the kernel-to-drive path table is
// given to it, so it runs and is tested on every platform. Not thread-safe: one owner thread (the
// source's dispatcher).
//
// What gives what:
// - Create (12): remembers FileObject -> name for the reads and writes that follow. It is also a
//   creation, reported as a Create operation, when its disposition creates or replaces the file:
//   FILE_SUPERSEDE, FILE_CREATE, FILE_OVERWRITE, FILE_OVERWRITE_IF. FILE_OPEN never creates, and
//   FILE_OPEN_IF is left out: the event comes before the file system has acted, so it cannot tell
//   a new file from the daily open of an existing one (every append to a log would be a
//   "creation"); a file made that way shows up through its first write. A folder created with
//   FILE_CREATE is a creation too, as on Linux.
// - Read (15) / Write (16): the file found by FileObject (from its Create), else by FileKey (from
//   NameCreate); Position = ByteOffset, Bytes = IOSize. Paging I/O (the cache manager flushing,
//   a mapped view paged in or out) is not a process's read or write and is not reported; a file
//   that was never seen opened is not reported either (counted as unresolved).
// - DeletePath (26): a Delete of its FilePath (or, when empty, of the file it names by FileObject
//   or FileKey). The event says a file is being marked for deletion (its disposition set); it
//   comes before the file system acts. With outcomes awaited (SetAwaitOutcomes: the source asks
//   for OperationEnd whenever deletions are watched) the Delete waits for the OperationEnd of the
//   same Irp and is reported only when that says success: a marking the file system refuses (in
//   use, read-only, access denied) is no deletion. A marking taken back later still counts. A
//   rename is neither a creation nor a deletion, as on Linux.
// - Create (12) with FILE_DELETE_ON_CLOSE: the file goes when its last handle closes, with no
//   DeletePath (no disposition is set). With outcomes awaited it is a Delete of the Create's name
//   once its OperationEnd says the open succeeded (reported then, not at the close, which this
//   source does not see); a refused open deletes nothing. Without them it is not reported.
// - OperationEnd (24): the outcome of a waiting operation, found by Irp. Waiting operations are
//   bounded too (kPendingCapacity; the oldest dropped and counted as Undecided): an end lost with
//   the session's buffers must not keep its operation forever.
// - NameCreate (10) / NameDelete (11): FileKey -> name, remembered and forgotten.
// - Close (14): forgets the FileObject. Cleanup (13) changes nothing: I/O may follow it.
// Each of the two maps holds at most `capacity` names and forgets the least recently used one
// first, so a session that misses Close or NameDelete events cannot grow without limit.
//
// Paths: the kernel's \Device\HarddiskVolumeN\dir\name becomes X:\dir\name through the table;
// a path whose device is not in the table is not reported (counted, and TakeUnmapped() tells the
// owner to load the table again); a bare volume (X: or X:\) is not a file and is not reported.
// Paths of other devices (network redirector, named pipes) are not drive paths: not reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filter/cbmonitor_source.h"
#include "filter/windows/etw_device_paths.h"
#include "filter/windows/etw_file_decode.h"


// A map by kernel address that keeps at most `capacity` entries, forgetting the least recently used
// first.
template <class T>
class TEtwLruMap {
 public:
  explicit TEtwLruMap(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  void Put(uint64_t key, T value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second.value = std::move(value);
      order_.splice(order_.end(), order_, it->second.at);
      return;
    }
    if (map_.size() >= capacity_) {
      map_.erase(order_.front());
      order_.pop_front();
      ++evicted_;
    }
    order_.push_back(key);
    map_.emplace(key, REntry{std::move(value), std::prev(order_.end())});
  }
  // The value of `key`, marked as used; nullptr when unknown. Valid until the next Put or Erase.
  const T* Find(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second.at);
    return &it->second.value;
  }
  // Removes and returns the value of `key`.
  std::optional<T> Take(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<T> value(std::move(it->second.value));
    order_.erase(it->second.at);
    map_.erase(it);
    return value;
  }
  void Erase(uint64_t key) { Take(key); }
  size_t Size() const { return map_.size(); }
  uint64_t Evicted() const { return evicted_; }

 private:
  using TOrder = std::list<uint64_t>;  // least recently used first
  struct REntry {
    T value;
    TOrder::iterator at;
  };
  size_t capacity_;
  TOrder order_;
  std::unordered_map<uint64_t, REntry> map_;
  uint64_t evicted_ = 0;
};
using TEtwNameMap = TEtwLruMap<std::string>;

class TEtwFileTracker {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 15;
  // Whether anyone watches operations of `kind` on files of this name (the last element of the
  // path): the tracker skips the rest of the work when not.
  using TWants = std::function<bool(TFileOperation kind, std::string_view name)>;

  static constexpr size_t kPendingCapacity = 1 << 12;

  explicit TEtwFileTracker(TEtwDeviceTable devices, size_t capacity = kDefaultCapacity);
  void SetDeviceTable(TEtwDeviceTable devices) { devices_ = std::move(devices); }
  // Whether OperationEnd events come (their keyword is enabled): deletions then wait for them.
  void SetAwaitOutcomes(bool await) { await_outcomes_ = await; }

  // Feeds one event issued by process `pid`; the operation it gives, if any and if `wants` (when
  // set) says someone watches it.
  std::optional<RFileOperation> OnEvent(const REtwFileEvent& ev, uint32_t pid,
                                        const TWants& wants = {});

  // Whether an operation was dropped since the last call because its device was not in the table.
  bool TakeUnmapped() { return std::exchange(unmapped_signal_, false); }

  size_t FileObjects() const { return objects_.Size(); }
  size_t FileKeys() const { return keys_.Size(); }
  uint64_t Unresolved() const { return unresolved_; }  // I/O on a file never seen opened
  uint64_t Unmapped() const { return unmapped_; }      // device not in the table
  uint64_t Evicted() const { return objects_.Evicted() + keys_.Evicted(); }
  size_t Pending() const { return pending_.Size(); }
  uint64_t Undecided() const { return pending_.Evicted(); }  // dropped before their outcome
  uint64_t Refused() const { return refused_; }  // deletions the file system refused

 private:
  const std::string* NameOf(const REtwFileEvent& ev);
  std::optional<RFileOperation> Operation(TFileOperation kind, const std::string& nt_path,
                                          uint32_t pid, const TWants& wants);
  // A deletion of `nt_path` by `pid`: reported now, or kept until the outcome of `irp`.
  std::optional<RFileOperation> Deletion(uint64_t irp, const std::string& nt_path, uint32_t pid,
                                         const TWants& wants);
  std::optional<RFileOperation> Outcome(const REtwFileEvent& end, const TWants& wants);

  TEtwDeviceTable devices_;
  TEtwNameMap objects_;  // FileObject -> kernel path
  TEtwNameMap keys_;     // FileKey -> kernel path
  struct RPendingDelete {
    std::string nt_path;
    uint32_t pid = 0;
  };
  TEtwLruMap<RPendingDelete> pending_;  // Irp -> a deletion waiting for its outcome
  bool await_outcomes_ = false;
  uint64_t refused_ = 0;
  uint64_t unresolved_ = 0;
  uint64_t unmapped_ = 0;
  bool unmapped_signal_ = false;
};
