#include "filter/linux/fanotify_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "filter/executable_set.h"
#include "filter/linux/fanotify_file_now.h"
#include "tools/log.h"

namespace oskel::fanotify {

namespace {

// A burst of losses ends after this long without one.
constexpr auto kQuietAfterLoss = std::chrono::seconds(1);
// How long a stop goes on handing queued events to the component.
constexpr auto kDrainAtStop = std::chrono::seconds(2);
std::atomic<size_t> g_queue_bytes{TFanotifySource::kQueueBytes};
std::atomic<bool> g_place_writes{true};

std::string ErrorText(int err) { return std::strerror(err); }

std::string InitError(int err) {
  switch (err) {
    case EPERM:
      return "file filter: fanotify needs root (CAP_SYS_ADMIN): " + ErrorText(err);
    case EINVAL:
      return "file filter: this kernel's fanotify cannot report file names (Linux 5.9 or later "
             "is needed): " +
             ErrorText(err);
    case ENOSYS:
      return "file filter: this kernel has no fanotify: " + ErrorText(err);
    default:
      return "file filter: cannot start fanotify: " + ErrorText(err);
  }
}

std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void SetFanotifyQueueBytes(size_t bytes) { g_queue_bytes = bytes; }
void SetFanotifyPlaceWrites(bool place) { g_place_writes = place; }

uint64_t KernelMask(int64_t flags) {
  uint64_t mask = 0;
  if (flags & FS_NE_CREATE) mask |= FAN_CREATE | FAN_MOVED_TO;
  if (flags & FS_NE_DELETE) mask |= FAN_DELETE;
  // FAN_ATTRIB: a mode change may bring a file into the executable set.
  if (flags & FS_NE_WRITE) mask |= FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB;
  if (flags & FS_NE_READ) mask |= FAN_ACCESS | FAN_CLOSE;
  if (mask != 0) mask |= FAN_ONDIR | FAN_MOVED_FROM;
  return mask;
}

std::unique_ptr<TFanotifySource> TFanotifySource::Start(TcbfCBMonitor::TState* state,
                                                        int64_t flags) {
  std::unique_ptr<TFanotifySource> s(new TFanotifySource(state));
  s->queue_limit_ = g_queue_bytes;
  s->sequences_ = TSequenceTracker(65536, g_place_writes);
  // FAN_REPORT_TARGET_FID (Linux 5.17) adds each event's own object handle, a created or removed
  // entry's too: a folder is then known by its handle from its creation or removal on, so the
  // events inside it are named after it is gone. (FAN_REPORT_FID alone would not do: it gives a
  // creation or removal the folder's handle that holds the entry, and no longer merges them with
  // the writes of the same file.) Older kernels: folder handles and names only.
  const unsigned base = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE;
  const unsigned event_flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  int fd = ::fanotify_init(base | FAN_REPORT_DFID_NAME_TARGET, event_flags);
  if (fd < 0 && errno == EINVAL) fd = ::fanotify_init(base | FAN_REPORT_DFID_NAME, event_flags);
  if (fd < 0) throw ECBFilter(InitError(errno));
  s->group_ = TUniqueFd(fd);

  // The table of mounts, polled for changes (POLLPRI) by the reader.
  s->mounts_ = TUniqueFd(::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC));
  s->TakeMounts(false);
  if (s->file_systems_.empty()) {
    throw ECBFilter("file filter: no local disk file system to watch in /proc/self/mountinfo");
  }

  s->wake_ = TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake_.valid())
    throw ECBFilter("file filter: cannot create an eventfd: " + ErrorText(errno));
  s->self_pid_ = static_cast<uint32_t>(::getpid());
  s->reader_ = std::thread([p = s.get()] { p->ReadLoop(); });
  s->dispatcher_ = std::thread([p = s.get()] { p->DispatchLoop(); });
  if (flags != 0) s->Watch(flags);  // a throw here stops the threads again (destructor)
  return s;
}

TFanotifySource::~TFanotifySource() { Stop(); }

void TFanotifySource::Stop() {
  {
    // The dispatcher's time to hand on what is queued counts from the stop, the reader's last
    // reads included.
    std::lock_guard<std::mutex> g(queue_mu_);
    if (stop_by_ == std::chrono::steady_clock::time_point{}) {
      stop_by_ = std::chrono::steady_clock::now() + kDrainAtStop;
      stop_by_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        stop_by_.time_since_epoch())
                        .count();
    }
  }
  if (reader_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
  {
    std::lock_guard<std::mutex> g(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  EndLossBurst(true);
}

bool TFanotifySource::Mark(const RWatched& fs, uint64_t mask, std::string* error) {
  if (::fanotify_mark(group_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD,
                      fs.mount.mount_point.c_str()) == 0) {
    return true;
  }
  *error = fs.mount.mount_point + " (" + fs.mount.fs_type + "): " + ErrorText(errno);
  oskel::Log("file filter: cannot watch " + *error);
  return false;
}

void TFanotifySource::Watch(int64_t flags) {
  const uint64_t mask = KernelMask(flags);
  std::lock_guard<std::mutex> g(mounts_mu_);
  if ((mask & ~mask_) == 0) return;  // marks only grow, as rules do
  int marked = 0;
  std::string first_error, error;
  for (const RWatched& fs : file_systems_) {
    if (Mark(fs, mask, &error)) {
      ++marked;
    } else if (first_error.empty()) {
      first_error = error;
    }
  }
  if (marked == 0) throw ECBFilter("file filter: no file system could be watched: " + first_error);
  if (mask_ == 0) {
    // Paths come from the events' folder handles: a system that refuses to open them (a
    // container's seccomp filter, a missing capability) leaves every event without a path, and
    // the executable set without a file to read. Said once, at the start.
    const RWatched& fs = file_systems_.front();
    const int refused = paths_.ProbeOpenByHandle(fs.fsid, fs.mount.mount_point);
    if (refused == EPERM || refused == EACCES) {
      oskel::Log("file filter: the system refuses to open files by handle (open_by_handle_at: " +
                 ErrorText(refused) +
                 "): file events get no path and the executable set cannot be read; allow "
                 "open_by_handle_at and CAP_DAC_READ_SEARCH (a container's seccomp filter may "
                 "refuse it)");
    }
  }
  mask_ = mask;
}

bool TFanotifySource::CheckMount(const RMountEntry& fs, bool quiet, std::string* fsid) {
  // Opened to check it and closed at once: no descriptor stays on a watched file system.
  TUniqueFd root(::open(fs.mount_point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs sf;
  struct stat st;
  if (!root.valid() || ::fstatfs(root.get(), &sf) != 0 || ::fstat(root.get(), &st) != 0) {
    if (quiet) return false;
    oskel::Log("file filter: cannot open " + fs.mount_point + " (" + fs.fs_type +
               "), not watched: " + ErrorText(errno));
    return false;
  }
  if (fs.device != std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))) {
    // Another file system is mounted over it: no path reaches it, nor can a mark.
    if (quiet) return false;
    oskel::Log("file filter: " + fs.mount_point + " (" + fs.fs_type + ", " + fs.device +
               ") is hidden under another mount, not watched");
    return false;
  }
  fsid->assign(sizeof sf.f_fsid, '\0');
  std::memcpy(fsid->data(), &sf.f_fsid, sizeof sf.f_fsid);
  return true;
}

void TFanotifySource::TakeMounts(bool changed) {
  std::vector<RMountEntry> now =
      WatchedFileSystems(ParseMountInfo(ReadText("/proc/self/mountinfo")));
  std::lock_guard<std::mutex> g(mounts_mu_);
  std::vector<RWatched> kept;
  std::set<std::string> refused;
  for (RMountEntry& m : now) {
    auto old = std::find_if(file_systems_.begin(), file_systems_.end(),
                            [&](const RWatched& w) { return w.mount.device == m.device; });
    if (old != file_systems_.end()) {
      // Still mounted, maybe at another of its mount points only: that one serves from now on.
      // Another mount of the same device may also be a new file system that reuses the number
      // (unmounted and mounted between two looks): marking it again costs nothing if it is not.
      std::string error;
      if (old->mount.id != m.id && mask_ != 0) Mark(RWatched{m, old->fsid}, mask_, &error);
      if (old->mount.mount_point != m.mount_point) paths_.AddFileSystem(old->fsid, m.mount_point);
      kept.push_back(RWatched{std::move(m), std::move(old->fsid)});
      file_systems_.erase(old);
      continue;
    }
    std::string fsid, error;
    // A mount refused once is not logged again at each change of the table.
    if (!CheckMount(m, refused_.count(m.device) != 0, &fsid)) {
      refused.insert(m.device);
      continue;
    }
    RWatched fs{std::move(m), std::move(fsid)};
    if (mask_ != 0 && !Mark(fs, mask_, &error)) {
      refused.insert(fs.mount.device);
      continue;
    }
    if (changed) {
      oskel::Log("file filter: " + fs.mount.mount_point + " (" + fs.mount.fs_type + ", " +
                 fs.mount.device + ") mounted, watched");
    }
    paths_.AddFileSystem(fs.fsid, fs.mount.mount_point);
    kept.push_back(std::move(fs));
  }
  // What is left is unmounted, or no longer of a kind we watch: its marks went with it.
  for (const RWatched& gone : file_systems_) {
    paths_.RemoveFileSystem(gone.fsid);
    oskel::Log("file filter: " + gone.mount.mount_point + " (" + gone.mount.fs_type + ", " +
               gone.mount.device + ") unmounted, no longer watched");
  }
  file_systems_ = std::move(kept);
  refused_ = std::move(refused);
}

RFileSourceStats TFanotifySource::Stats() const {
  RFileSourceStats s;
  s.Received = received_;
  s.Overflows = overflows_;
  s.Dropped = dropped_;
  s.Unresolved = unresolved_;
  return s;
}

void TFanotifySource::ReadLoop() {
  std::vector<char> buf(kReadBytes);
  int64_t drained_ns = 0;  // the last time the kernel's queue was read empty
  // At a stop, what the kernel queued before it is still taken: handed over for a bounded time,
  // then counted as dropped. The marks go first, so what the kernel holds is all there is to take.
  const auto take_rest = [&] {
    (void)::fanotify_mark(group_.get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, "/");
    if (ReadQueued(buf, drained_ns, std::chrono::steady_clock::now() + kReadAtStop)) {
      CountQueued(buf, std::chrono::steady_clock::now() + kCountAtStop);
    }
  };
  // While events keep coming, the reader only gathers and reads: each wake-up of a thread costs
  // more than reading a buffer, so a busy host costs one wake-up per gathering, not two.
  bool busy = false;
  for (;;) {
    if (!busy) {
      pollfd fds[3] = {
          {group_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
      const int ready = ::poll(fds, mounts_.valid() ? 3 : 2, static_cast<int>(kPollMs));
      if (ready == 0) {
        EndLossBurst(false);
        continue;
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        oskel::Log("file filter: the event reader stopped: " + ErrorText(errno));
        return;
      }
      if (fds[1].revents != 0) return take_rest();
      if (fds[2].revents != 0) TakeMounts(true);  // a file system mounted or unmounted
      if (fds[0].revents == 0) continue;
    }
    // A moment before reading lets the kernel fold the writes that follow (a compiler writes an
    // object file in thousands of write calls; the queued events of one file by one process merge
    // into one): a wake-up for a batch, not for each write. Nothing is lost meanwhile (the kernel
    // queue is unlimited); a stop still wakes the reader at once, a mount is still seen.
    pollfd gather[2] = {{wake_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
    if (::poll(gather, mounts_.valid() ? 2 : 1, static_cast<int>(kGatherMs)) > 0) {
      if (gather[0].revents != 0) return take_rest();
      if (gather[1].revents != 0) TakeMounts(true);
    }
    const uint64_t before = reads_;
    if (!ReadQueued(buf, drained_ns, std::chrono::steady_clock::time_point::max())) return;
    busy = reads_ != before;
  }
}

bool TFanotifySource::ReadQueued(std::vector<char>& buf, int64_t& drained_ns,
                                 std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    const int64_t before_read = RealTimeNs();
    ssize_t n = ::read(group_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      oskel::Log("file filter: the event reader stopped: " + ErrorText(n < 0 ? errno : EIO));
      return false;
    }
    ++reads_;
    // A read that left room for more took every event queued before it began: a write before
    // that moment has its event in this buffer or an earlier one. After a full read, the last
    // such moment stays. Less a margin for file times, which the kernel takes from a clock
    // that ticks coarsely.
    if (static_cast<size_t>(n) + kMaxEventBytes <= buf.size()) drained_ns = before_read;
    const int64_t seen_ns = drained_ns - kFileTimeSlackNs;
    // The sensor's own writes (its database, its log) come back as events of its own process,
    // which are never reported: dropped here, they cost no hand-off and no wake-up.
    uint64_t own = 0;
    n = static_cast<ssize_t>(
        DropEventsOf(static_cast<int32_t>(self_pid_), buf.data(), static_cast<size_t>(n), &own));
    received_ += own;
    if (n == 0) continue;
    uint64_t lost = 0;
    {
      std::lock_guard<std::mutex> g(queue_mu_);
      if (!queue_.empty() && queued_bytes_ + static_cast<size_t>(n) > queue_limit_) {
        lost = CountFanEvents(buf.data(), static_cast<size_t>(n));
      } else {
        queue_.push_back(RChunk{std::vector<char>(buf.data(), buf.data() + n), seen_ns});
        queued_bytes_ += static_cast<size_t>(n);
      }
    }
    if (lost != 0) {
      NoteLoss(lost, 0);
    } else {
      queue_cv_.notify_one();
    }
  }
  return true;
}

void TFanotifySource::CountQueued(std::vector<char>& buf,
                                  std::chrono::steady_clock::time_point until) {
  uint64_t lost = 0;
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::read(group_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    uint64_t own = 0;
    n = static_cast<ssize_t>(
        DropEventsOf(static_cast<int32_t>(self_pid_), buf.data(), static_cast<size_t>(n), &own));
    received_ += own;
    lost += CountFanOperations(buf.data(), static_cast<size_t>(n));
  }
  if (lost == 0) return;
  dropped_ += lost;
  oskel::Log("file filter: " + std::to_string(lost) +
             " file events not handled: the sensor stopped before it could");
}

void TFanotifySource::DispatchLoop() {
  uint64_t not_handled = 0;  // taken from the kernel, left when the stop's time ran out
  const auto end = [&] {
    if (not_handled == 0) return;
    dropped_ += not_handled;
    oskel::Log("file filter: " + std::to_string(not_handled) +
               " file events not handled: the sensor stopped before it could");
  };
  // Whether the stop's time to hand on what is queued has run out (checked between events: one
  // buffer can hold thousands).
  const auto past_stop = [this] {
    const int64_t due = stop_by_ns_.load(std::memory_order_relaxed);
    return due != 0 && std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                               .count() >= due;
  };
  for (;;) {
    RChunk chunk;
    {
      std::unique_lock<std::mutex> g(queue_mu_);
      const auto ready = [&] { return stopping_ || !queue_.empty(); };
      if (held_.empty()) {
        queue_cv_.wait(g, ready);
      } else if (!queue_cv_.wait_for(g, kHoldUnknownFor, ready)) {
        g.unlock();
        HandleHeld();  // nothing more came: as they are
        continue;
      }
      if (stopping_) {
        if (!held_.empty()) {
          g.unlock();
          HandleHeld();
          continue;
        }
        // What the kernel handed over before the stop is still delivered, for a bounded time.
        const auto now = std::chrono::steady_clock::now();
        if (queue_.empty()) return end();
        if (now >= stop_by_) {
          for (const RChunk& c : queue_) {
            not_handled += CountFanOperations(c.bytes.data(), c.bytes.size());
          }
          queue_.clear();
          queued_bytes_ = 0;
          g.unlock();
          return end();
        }
      }
      chunk = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= chunk.bytes.size();
    }
    NoteFolders(chunk.bytes.data(), chunk.bytes.size());
    HandleHeld();  // named by the folders this buffer noted, if at all
    NoteWrites(chunk.bytes.data(), chunk.bytes.size());
    event_index_ = 0;
    ForEachFanEvent(chunk.bytes.data(), chunk.bytes.size(), [&](const RFanEvent& ev) {
      ++received_;
      ++event_index_;
      if (past_stop()) {
        not_handled += FanEventOperations(ev);
        return;
      }
      Dispatch(ev, chunk.seen_ns, true);
    });
    event_index_ = 0;
    chunk_writes_.clear();
  }
}

void TFanotifySource::HandleHeld() {
  std::vector<RChunk> held;
  held.swap(held_);
  for (const RChunk& e : held) {
    Dispatch(ParseFanEvent(e.bytes.data(), e.bytes.size()), e.seen_ns, false);
  }
}

void TFanotifySource::NoteFolders(const char* buf, size_t len) {
  constexpr uint64_t kFolderNames = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM;
  while (size_t n = FanEventLength(buf, len)) {
    uint64_t mask;
    std::memcpy(&mask, buf + offsetof(fanotify_event_metadata, mask), sizeof mask);
    if ((mask & FAN_ONDIR) && (mask & kFolderNames)) {
      const RFanEvent ev = ParseFanEvent(buf, n);
      if (ev.has_name) paths_.NoteFolder(ev.fsid, ev.handle, ev.name, ev.object);
    }
    buf += n;
    len -= n;
  }
}

void TFanotifySource::NoteWrites(const char* buf, size_t len) {
  chunk_writes_.clear();
  size_t index = 0;
  ForEachFanEvent(buf, len, [&](const RFanEvent& ev) {
    ++index;
    if (!(ev.mask & FAN_MODIFY) || (ev.mask & FAN_ONDIR) || !ev.has_name) return;
    int64_t executable = 0;
    if (!(state_->WantedFlags(ev.name, &executable) & FS_NE_WRITE)) return;  // not placed
    std::string file;
    file.append(ev.fsid).append(ev.handle).append(ev.name);
    RLaterWrites& w = chunk_writes_[std::move(file)];
    const uint32_t pid = static_cast<uint32_t>(ev.pid);
    if (w.last != 0 && w.last_pid != pid) w.last_other = w.last;
    w.last = index;
    w.last_pid = pid;
  });
}

TFanotifySource::RLaterWrites TFanotifySource::LaterWrites(const std::string& file) const {
  auto it = chunk_writes_.find(file);
  return it == chunk_writes_.end() ? RLaterWrites{} : it->second;
}

void TFanotifySource::Dispatch(const RFanEvent& ev, int64_t seen_ns, bool may_hold) {
  if (ev.mask & FAN_Q_OVERFLOW) {
    sequences_.Clear();
    executables_.Clear();
    NoteLoss(0, 1);
    return;
  }
  if (static_cast<uint32_t>(ev.pid) == self_pid_) return;
  if (!ev.has_name) {
    // An attribute change of an object the kernel names no entry for (a file system's root, a
    // folder's own record): no rule can want it, as a mode change counts only for a named file.
    if ((ev.mask & ~static_cast<uint64_t>(FAN_ATTRIB | FAN_ONDIR)) == 0) return;
    // No folder and name to report: not a record this group asks for. Counted, never silent.
    NoteUnnamed();
    ++unnamed_;
    return;
  }
  const bool folder = (ev.mask & FAN_ONDIR) != 0;
  if (folder && (ev.mask & FAN_MOVED_FROM)) paths_.ForgetFolders();
  // What the rules want of this name, looked up once for all of the event's operations.
  want_.masks = state_->WantedFlags(ev.name, &want_.executable);

  // Whether the rules want anything of this event: only then is its folder looked up to hold it.
  const auto wanted = [&] {
    const auto wants = [&](uint64_t bits, TFileOperation kind) {
      return (ev.mask & bits) != 0 &&
             (MaskWants(kind) || SetWants(kind));
    };
    if (folder) return (ev.mask & FAN_CREATE) != 0 || wants(FAN_DELETE, TFileOperation::Delete);
    return wants(FAN_CREATE | FAN_MOVED_TO, TFileOperation::Create) ||
           wants(FAN_DELETE | FAN_MOVED_FROM, TFileOperation::Delete) ||
           wants(FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB, TFileOperation::Write) ||
           wants(FAN_ACCESS, TFileOperation::Read);
  };
  RPath path;
  if (may_hold && held_.size() < kHoldUnknownAtMost && wanted() &&
      ResolveOnce(ev, &path) == TFound::Unknown) {
    // The folder is gone with nothing known of it; its own removal, which names it, may come in
    // the next buffer (rm -rf): the event waits for that buffer, or for a quiet moment.
    held_.push_back(RChunk{std::vector<char>(ev.raw.begin(), ev.raw.end()), seen_ns});
    return;
  }
  std::string file;  // the sequence's file: file system, folder handle and name
  if (!folder) file.append(ev.fsid).append(ev.handle).append(ev.name);
  const uint32_t pid = static_cast<uint32_t>(ev.pid);
  constexpr uint64_t kNameChanges = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO;
  if (!folder && (ev.mask & kNameChanges)) sequences_.Forget(file);
  if (ev.mask & FAN_CREATE) {
    if (folder) {
      Raise(TFileOperation::Create, ev, &path, 0, pid, false);
      // The new folder's events are named from here without opening it, even once it is gone.
      if (!ev.object.empty() && ResolveOnce(ev, &path) == TFound::Live) {
        paths_.LearnFolder(ev.fsid, ev.object, path.text);
      }
    } else {
      CreateFile(ev, &path, file, seen_ns);
    }
  }
  if (!folder) {
    // A name the file leaves is a deletion of that name, and the name it enters a creation.
    if (ev.mask & FAN_MOVED_FROM) DeleteFile(ev, &path, file);
    if (ev.mask & FAN_MOVED_TO) CreateFile(ev, &path, file, seen_ns);
    if (ev.mask & (FAN_MODIFY | FAN_ACCESS | FAN_CLOSE | FAN_ATTRIB)) {
      UseFile(ev, &path, file, seen_ns);
    }
  }
  if (ev.mask & FAN_DELETE) {
    if (folder) {
      Raise(TFileOperation::Delete, ev, &path, 0, pid, false);
    } else {
      DeleteFile(ev, &path, file);
    }
  }
  if (path.resolved && path.found == TFound::Unknown) {
    NoteUnnamed();
    ++unresolved_;
  }
}

bool TFanotifySource::InExecutableSet(const RFanEvent& ev, RPath* path, const std::string& file,
                                      bool read_again, bool moved_away) {
  const TExecutableFiles::RVerdict* known = executables_.Find(file);
  if (known && (known->in_set || !read_again)) return known->in_set;
  const TFound found = ResolveOnce(ev, path);
  if (found == TFound::Unknown) return false;
  if (ExecutableByPlace(path->text)) {
    executables_.Set(file, {true, known ? known->mode_bits : 0, -1, 0});
    return true;
  }
  RFileHead head;
  if (moved_away) {
    // The name is gone, the file is not: read through the event's own handle of it.
    TUniqueFd object;
    if (!ev.object.empty()) object = paths_.OpenObject(ev.fsid, ev.object, O_PATH);
    if (!object.valid() || !ReadFileHeadOf(object.get(), &head)) return false;
  } else if (found != TFound::Live ||
             !ReadFileHead(path->text, &head, true, known ? known->size : -1,
                           known ? known->mtime_ns : 0)) {
    return false;
  }
  const bool unchanged = known && head.size == known->size && head.mtime_ns == known->mtime_ns;
  const bool in = ExecutableByMode(head.mode) ||
                  (unchanged ? known->in_set : ExecutableByHead(head.head));
  executables_.Set(file, {in, head.mode & kModeBits, head.size, head.mtime_ns});
  return in;
}

void TFanotifySource::RaisePendingCreate(const RFanEvent& ev, RPath* path,
                                         const std::string& file, int64_t seen_ns) {
  uint32_t creator = 0;
  if (executables_.TakePending(file, seen_ns, &creator)) {
    Raise(TFileOperation::Create, ev, path, 0, creator, true);
  }
}

void TFanotifySource::CreateFile(const RFanEvent& ev, RPath* path, const std::string& file,
                                 int64_t seen_ns) {
  const uint32_t pid = static_cast<uint32_t>(ev.pid);
  executables_.Forget(file);
  if (MaskWants(TFileOperation::Create)) {
    Raise(TFileOperation::Create, ev, path, 0, pid, false);
    return;
  }
  const bool creates = SetWants(TFileOperation::Create);
  if (!creates && !SetWants(TFileOperation::Write)) return;
  if (InExecutableSet(ev, path, file, true)) {
    Raise(TFileOperation::Create, ev, path, 0, pid, true);
  } else if (creates) {
    executables_.NotePending(file, pid, seen_ns);
  }
}

void TFanotifySource::DeleteFile(const RFanEvent& ev, RPath* path, const std::string& file) {
  const uint32_t pid = static_cast<uint32_t>(ev.pid);
  if (MaskWants(TFileOperation::Delete)) {
    Raise(TFileOperation::Delete, ev, path, 0, pid, false);
  } else if (SetWants(TFileOperation::Delete)) {
    // Deleted: what was read of it before, or its name or place (the component checks those).
    // Moved away: the file itself, through its handle, if nothing was read of it before.
    const bool moved = (ev.mask & FAN_MOVED_FROM) != 0;
    const TExecutableFiles::RVerdict* known = executables_.Find(file);
    const bool in = known ? known->in_set : moved && InExecutableSet(ev, path, file, true, true);
    Raise(TFileOperation::Delete, ev, path, 0, pid, in);
  }
  executables_.Forget(file);
}

void TFanotifySource::UseFile(const RFanEvent& ev, RPath* path, const std::string& file,
                              int64_t seen_ns) {
  const uint32_t pid = static_cast<uint32_t>(ev.pid);
  const bool mask_writes = MaskWants(TFileOperation::Write);
  const bool set_writes = !mask_writes && SetWants(TFileOperation::Write);
  // Only a file that is still where its event was is read (a last known path may hold another).
  const TFileReader read = [&](int64_t prefix, RFileNow* now) {
    return ResolveOnce(ev, path) == TFound::Live && ReadFileNow(path->text, prefix, now);
  };
  bool read_now = false;  // the file was read for the executable set at this event
  if (ev.mask & FAN_MODIFY) {
    if (mask_writes) {
      bool first = false;
      const RLaterWrites later = LaterWrites(file);
      const size_t others = later.last_pid != pid ? later.last : later.last_other;
      int64_t position =
          sequences_.Write(pid, file, seen_ns, read, true, &first, others > event_index_);
      // Every change to a file of the executable set is at 0, an append too.
      if (first && position != 0 && InExecutableSet(ev, path, file, true)) position = 0;
      Raise(TFileOperation::Write, ev, path, position, pid, false);
    } else if (set_writes) {
      read_now = executables_.StartWriter(pid, file);
      if (InExecutableSet(ev, path, file, read_now)) {
        RaisePendingCreate(ev, path, file, seen_ns);
        Raise(TFileOperation::Write, ev, path, sequences_.Write(pid, file, seen_ns, read, false),
              pid, true);
      }
    }
  }
  if ((ev.mask & FAN_ACCESS) && MaskWants(TFileOperation::Read)) {
    Raise(TFileOperation::Read, ev, path, sequences_.Read(pid, file), pid, false);
  }
  if (ev.mask & FAN_CLOSE) {
    const bool wrote = (ev.mask & FAN_CLOSE_WRITE) != 0;
    if (wrote && set_writes) {
      executables_.EndWriter(pid, file);
      // Written into the set after its first write was read (the head written last): its Create
      // and this sequence's Write now.
      if (!sequences_.Writing(pid, file) && InExecutableSet(ev, path, file, !read_now)) {
        RaisePendingCreate(ev, path, file, seen_ns);
        Raise(TFileOperation::Write, ev, path, 0, pid, true);
      }
    }
    sequences_.Close(pid, file, mask_writes && wrote, seen_ns, read,
                     LaterWrites(file).last > event_index_);
  }
  if ((ev.mask & FAN_ATTRIB) && (mask_writes || set_writes)) ModeChanged(ev, path, file, seen_ns);
}

void TFanotifySource::ModeChanged(const RFanEvent& ev, RPath* path, const std::string& file,
                                  int64_t seen_ns) {
  RFileHead head;
  if (ResolveOnce(ev, path) != TFound::Live || !ReadFileHead(path->text, &head, false)) return;
  const uint32_t bits = head.mode & kModeBits;
  const TExecutableFiles::RVerdict* known = executables_.Find(file);
  const uint32_t before = known ? known->mode_bits : 0;
  const bool in_before = known && known->in_set;
  executables_.Set(file, {in_before || ExecutableByMode(head.mode), bits, -1, 0});
  // An execute, set-user-id or set-group-id bit the file did not have brings it in (again).
  if (!ExecutableByMode(head.mode) || (bits & ~before) == 0) return;
  RaisePendingCreate(ev, path, file, seen_ns);
  Raise(TFileOperation::Write, ev, path, 0, static_cast<uint32_t>(ev.pid), true);
}

TFound TFanotifySource::ResolveOnce(const RFanEvent& ev, RPath* path) {
  if (!path->resolved) {
    path->found = paths_.Resolve(ev.fsid, ev.handle, ev.name, &path->text);
    path->resolved = true;
  }
  return path->found;
}

void TFanotifySource::Raise(TFileOperation kind, const RFanEvent& ev, RPath* path,
                            int64_t position, uint32_t pid, bool executable) {
  if (!MaskWants(kind) && !SetWants(kind)) return;
  ResolveOnce(ev, path);  // a folder gone with nothing known still gives kGoneFolder/name
  RFileOperation op;
  op.Kind = kind;
  op.FileName = path->text;
  op.Position = position;
  op.OriginatorProcessId = pid;
  op.Executable = executable;
  try {
    state_->Deliver(op);
  } catch (...) {
    // A handler's failure loses its event only.
  }
}

void TFanotifySource::NoteUnnamed() {  // before the count grows: the burst's start
  std::lock_guard<std::mutex> g(loss_mu_);
  if (!unnamed_burst_.active) {
    unnamed_burst_.active = true;
    unnamed_burst_.unresolved = unresolved_.load();
    unnamed_burst_.unnamed = unnamed_.load();
  }
  unnamed_burst_.last = std::chrono::steady_clock::now();
}

void TFanotifySource::NoteLoss(uint64_t dropped, uint64_t overflows) {
  const auto now = std::chrono::steady_clock::now();
  bool starts;
  {
    // Counted under the lock, after the burst's starting point is taken: the loss that starts a
    // burst belongs to it.
    std::lock_guard<std::mutex> g(loss_mu_);
    starts = !in_loss_burst_;
    if (starts) {
      burst_overflows_ = overflows_.load();
      burst_dropped_ = dropped_.load();
    }
    dropped_ += dropped;
    overflows_ += overflows;
    in_loss_burst_ = true;
    last_loss_ = now;
  }
  if (starts) oskel::Log("file filter: file events lost, the event queue overflowed");
}

void TFanotifySource::EndLossBurst(bool stopping) {
  const auto now = std::chrono::steady_clock::now();
  std::string lost_line, unnamed_line;
  {
    std::lock_guard<std::mutex> g(loss_mu_);
    if (in_loss_burst_ && (stopping || now - last_loss_ >= kQuietAfterLoss)) {
      in_loss_burst_ = false;
      lost_line =
          "file filter: " + std::to_string(dropped_.load() - burst_dropped_) +
          " file events dropped by the sensor's full queue and " +
          std::to_string(overflows_.load() - burst_overflows_) +
          " kernel queue overflows in this burst (since start: " + std::to_string(dropped_.load()) +
          " dropped, " + std::to_string(overflows_.load()) + " overflows)";
    }
    RUnnamedBurst& b = unnamed_burst_;
    if (b.active && (stopping || now - b.last >= kQuietAfterLoss)) {
      b.active = false;
      const uint64_t unresolved = unresolved_.load() - b.unresolved;
      const uint64_t unnamed = unnamed_.load() - b.unnamed;
      unnamed_line = "file filter: " + std::to_string(unresolved) +
                     " file events in folders gone before their path was known, stored as " +
                     std::string(kGoneFolder) + "/NAME";
      if (unnamed != 0) {
        unnamed_line +=
            ", and " + std::to_string(unnamed) + " events without a file name not stored";
      }
      unnamed_line += " in this burst";
    }
  }
  if (!lost_line.empty()) oskel::Log(lost_line);
  if (!unnamed_line.empty()) oskel::Log(unnamed_line);
}

}  // namespace oskel::fanotify

std::unique_ptr<TFileSource> StartPlatformFileSource(TcbfCBMonitor::TState* state, int64_t flags) {
  return oskel::fanotify::TFanotifySource::Start(state, flags);
}
