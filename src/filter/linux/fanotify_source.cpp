#include "filter/linux/fanotify_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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
  if (flags & FS_NE_CREATE) mask |= FAN_CREATE;
  if (flags & FS_NE_DELETE) mask |= FAN_DELETE;
  if (flags & FS_NE_WRITE) mask |= FAN_MODIFY | FAN_CLOSE_WRITE;
  if (flags & FS_NE_READ) mask |= FAN_ACCESS | FAN_CLOSE;
  if (mask != 0) mask |= FAN_ONDIR | FAN_MOVED_FROM;
  return mask;
}

std::unique_ptr<TFanotifySource> TFanotifySource::Start(TcbfCBMonitor::TState* state,
                                                        int64_t flags) {
  std::unique_ptr<TFanotifySource> s(new TFanotifySource(state));
  s->queue_limit_ = g_queue_bytes;
  s->sequences_ = TSequenceTracker(65536, g_place_writes);
  int fd = ::fanotify_init(
      FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME,
      O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) throw ECBFilter(InitError(errno));
  s->group_ = TUniqueFd(fd);

  for (RMountEntry& fs : WatchedFileSystems(ParseMountInfo(ReadText("/proc/self/mountinfo")))) {
    TUniqueFd root(::open(fs.mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statfs sf;
    struct stat st;
    if (!root.valid() || ::fstatfs(root.get(), &sf) != 0 || ::fstat(root.get(), &st) != 0) {
      oskel::Log("file filter: cannot open " + fs.mount_point + " (" + fs.fs_type +
                 "), not watched: " + ErrorText(errno));
      continue;
    }
    if (fs.device != std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))) {
      // Another file system is mounted over it: no path reaches it, nor can a mark.
      oskel::Log("file filter: " + fs.mount_point + " (" + fs.fs_type + ", " + fs.device +
                 ") is hidden under another mount, not watched");
      continue;
    }
    std::string fsid(sizeof sf.f_fsid, '\0');
    std::memcpy(fsid.data(), &sf.f_fsid, sizeof sf.f_fsid);
    s->paths_.AddFileSystem(std::move(fsid), std::move(root), fs.mount_point);
    s->file_systems_.push_back(std::move(fs));
  }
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

TFanotifySource::~TFanotifySource() {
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

void TFanotifySource::Watch(int64_t flags) {
  const uint64_t mask = KernelMask(flags);
  if ((mask & ~mask_) == 0) return;  // marks only grow, as rules do
  int marked = 0;
  std::string first_error;
  for (const RMountEntry& fs : file_systems_) {
    if (::fanotify_mark(group_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD,
                        fs.mount_point.c_str()) == 0) {
      ++marked;
      continue;
    }
    std::string error = fs.mount_point + " (" + fs.fs_type + "): " + ErrorText(errno);
    oskel::Log("file filter: cannot watch " + error);
    if (first_error.empty()) first_error = error;
  }
  if (marked == 0) throw ECBFilter("file filter: no file system could be watched: " + first_error);
  mask_ = mask;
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
  for (;;) {
    pollfd fds[2] = {{group_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(kPollMs));
    if (ready == 0) {
      EndLossBurst(false);
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      oskel::Log("file filter: the event reader stopped: " + ErrorText(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    // A moment before reading lets the kernel fold the writes that follow (a compiler writes an
    // object file in thousands of write calls; the queued events of one file by one process merge
    // into one): a wake-up for a batch, not for each write. Nothing is lost meanwhile (the kernel
    // queue is unlimited); a stop still wakes the reader at once.
    pollfd stop_only = {wake_.get(), POLLIN, 0};
    if (::poll(&stop_only, 1, static_cast<int>(kGatherMs)) > 0) return;
    for (;;) {
      ssize_t n = ::read(group_.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        oskel::Log("file filter: the event reader stopped: " + ErrorText(n < 0 ? errno : EIO));
        return;
      }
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
          queue_.push_back(RChunk{std::vector<char>(buf.data(), buf.data() + n), RealTimeNs()});
          queued_bytes_ += static_cast<size_t>(n);
        }
      }
      if (lost != 0) {
        NoteLoss(lost, 0);
      } else {
        queue_cv_.notify_one();
      }
    }
  }
}

void TFanotifySource::DispatchLoop() {
  std::chrono::steady_clock::time_point stop_by{};
  for (;;) {
    RChunk chunk;
    {
      std::unique_lock<std::mutex> g(queue_mu_);
      queue_cv_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        // What the kernel handed over before the stop is still delivered, for a bounded time.
        const auto now = std::chrono::steady_clock::now();
        if (stop_by == std::chrono::steady_clock::time_point{}) stop_by = now + kDrainAtStop;
        if (queue_.empty()) return;
        if (now >= stop_by) {
          uint64_t left = 0;
          for (const RChunk& c : queue_) left += CountFanEvents(c.bytes.data(), c.bytes.size());
          queue_.clear();
          queued_bytes_ = 0;
          g.unlock();
          if (left != 0) {
            oskel::Log("file filter: " + std::to_string(left) +
                       " file events not handled: the sensor stopped before it could");
          }
          return;
        }
      }
      chunk = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= chunk.bytes.size();
    }
    ForEachFanEvent(chunk.bytes.data(), chunk.bytes.size(),
                    [&](const RFanEvent& ev) { Dispatch(ev, chunk.seen_ns); });
  }
}

void TFanotifySource::Dispatch(const RFanEvent& ev, int64_t seen_ns) {
  ++received_;
  if (ev.mask & FAN_Q_OVERFLOW) {
    sequences_.Clear();
    NoteLoss(0, 1);
    return;
  }
  if (static_cast<uint32_t>(ev.pid) == self_pid_ || !ev.has_name) return;
  const bool folder = (ev.mask & FAN_ONDIR) != 0;
  if (folder && (ev.mask & FAN_MOVED_FROM)) paths_.ForgetFolders();

  std::string path;
  bool resolved = false, unresolved = false;
  std::string file;  // the sequence's file: file system, folder handle and name
  if (!folder) file.append(ev.fsid).append(ev.handle).append(ev.name);
  if (!folder && (ev.mask & (FAN_CREATE | FAN_DELETE))) sequences_.Forget(file);
  if (ev.mask & FAN_CREATE) Raise(TFileOperation::Create, ev, &path, &resolved, &unresolved, 0);
  if (!folder && (ev.mask & (FAN_MODIFY | FAN_ACCESS | FAN_CLOSE))) {
    const uint32_t pid = static_cast<uint32_t>(ev.pid);
    const bool writes_wanted = state_->Wants(TFileOperation::Write, ev.name);
    const TFileReader read = [&](int64_t prefix, RFileNow* now) {
      return ResolveOnce(ev, &path, &resolved, &unresolved) && ReadFileNow(path, prefix, now);
    };
    if ((ev.mask & FAN_MODIFY) && writes_wanted) {
      const int64_t position = sequences_.Write(pid, file, seen_ns, read);
      Raise(TFileOperation::Write, ev, &path, &resolved, &unresolved, position);
    }
    if ((ev.mask & FAN_ACCESS) && state_->Wants(TFileOperation::Read, ev.name)) {
      Raise(TFileOperation::Read, ev, &path, &resolved, &unresolved, sequences_.Read(pid, file));
    }
    if (ev.mask & FAN_CLOSE) {
      sequences_.Close(pid, file, writes_wanted && (ev.mask & FAN_CLOSE_WRITE), seen_ns, read);
    }
  }
  if (ev.mask & FAN_DELETE) Raise(TFileOperation::Delete, ev, &path, &resolved, &unresolved, 0);
  if (unresolved) ++unresolved_;
}

bool TFanotifySource::ResolveOnce(const RFanEvent& ev, std::string* path, bool* resolved,
                                  bool* unresolved) {
  if (!*resolved && !*unresolved) {
    *resolved = paths_.Resolve(ev.fsid, ev.handle, ev.name, path);
    *unresolved = !*resolved;
  }
  return *resolved;
}

void TFanotifySource::Raise(TFileOperation kind, const RFanEvent& ev, std::string* path,
                            bool* resolved, bool* unresolved, int64_t position) {
  if (!state_->Wants(kind, ev.name) || !ResolveOnce(ev, path, resolved, unresolved)) return;
  RFileOperation op;
  op.Kind = kind;
  op.FileName = *path;
  op.Position = position;
  op.OriginatorProcessId = static_cast<uint32_t>(ev.pid);
  try {
    state_->Deliver(op);
  } catch (...) {
    // A handler's failure loses its event only.
  }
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
  uint64_t overflows, dropped;
  {
    std::lock_guard<std::mutex> g(loss_mu_);
    if (!in_loss_burst_) return;
    if (!stopping && std::chrono::steady_clock::now() - last_loss_ < kQuietAfterLoss) return;
    in_loss_burst_ = false;
    overflows = overflows_.load() - burst_overflows_;
    dropped = dropped_.load() - burst_dropped_;
  }
  oskel::Log(
      "file filter: " + std::to_string(dropped) +
      " file events dropped by the sensor's full queue and " + std::to_string(overflows) +
      " kernel queue overflows in this burst (since start: " + std::to_string(dropped_.load()) +
      " dropped, " + std::to_string(overflows_.load()) + " overflows)");
}

}  // namespace oskel::fanotify

std::unique_ptr<TFileSource> StartPlatformFileSource(TcbfCBMonitor::TState* state, int64_t flags) {
  return oskel::fanotify::TFanotifySource::Start(state, flags);
}
