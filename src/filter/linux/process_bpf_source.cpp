// The eBPF process source: loading the programs, the reading thread, image names, losses.
#include <bpf/libbpf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "filter/cbprocess_dispatch.h"
#include "filter/linux/proc_connector_procfs.h"
#include "filter/linux/process_bpf.h"
#include "process_events.skel.h"
#include "tools/executed_file_linux.h"
#include "tools/log.h"
#include "tools/procfs_linux.h"

namespace procfs = oskel::procfs;

namespace {

constexpr size_t kDispatchQueue = 1 << 16;
constexpr auto kReportEvery = std::chrono::seconds(1);
// How often the reader takes the records that did not wake it (bpf/process_events.bpf.c): the
// longest a record waits before its event is handed on.
constexpr int kReadEveryMs = 100;
// How long a stop lets the handlers take the events still queued (the rest is counted dropped).
constexpr auto kDrainAtStop = std::chrono::milliseconds(500);

// libbpf explains a refusal in its own warnings: keep the last one for the one-line reason.
std::mutex g_libbpf_mu;
std::string g_libbpf_last;

int KeepLibbpfWarning(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) {
    std::lock_guard<std::mutex> g(g_libbpf_mu);
    g_libbpf_last = std::move(text);
  }
  return 0;
}

[[noreturn]] void Refuse(const std::string& what, int err) {
  std::string text = "eBPF process source: " + what + ": " + procfs::ErrorText(err);
  if (err == EPERM || err == EACCES) text += " (needs root: CAP_BPF and CAP_PERFMON)";
  std::lock_guard<std::mutex> g(g_libbpf_mu);
  if (!g_libbpf_last.empty()) text += " [" + g_libbpf_last + "]";
  throw ECBFilter(text);
}

struct TSkelDeleter {
  void operator()(process_events* s) const { process_events::destroy(s); }
};
struct TRingDeleter {
  void operator()(ring_buffer* r) const { ring_buffer__free(r); }
};

// The path of the file an exec ran, as /proc/PID/exe would name it. The exec program walks the
// file's own path in the kernel ("/bin/true" ran /usr/bin/true, "./x" ran /tmp/d/x): that path is
// taken as it comes, and the sensor never looks a name up in the file system here (a file system
// mounted over a folder on the way, or one served by a user's program, could hold the look, and
// with it every process event after). Where the walk failed (a path too deep or too long) the name
// stays as the exec gave it. A name through the process's descriptors (fexecve gives "/dev/fd/3",
// which in the sensor would name the sensor's own descriptor 3), and a relative one the walk could
// not give, are read from /proc/PID/exe while the process still runs the file that exec ran (same
// inode, size and time), else it is the file's own name ("memfd:x").
std::string ResolveImageName(const RExecFacts& f, std::string_view own_name) {
  const std::string& named = f.ImageFileName;
  const bool relative = named.empty() || named.front() != '/';
  const bool through_fd = named.rfind("/dev/fd/", 0) == 0 || named.rfind("/proc/", 0) == 0;
  if (!relative && !through_fd) return named;
  // A file a user-space file system serves is never looked at (tools/executed_file.h).
  if (!(f.FileKnown && oskel::OnUserSpaceFileSystem(f.File))) {
    std::string exe = oskel::RunningImagePath(f.ProcessId, f.FileKnown ? &f.File : nullptr);
    if (!exe.empty()) return exe;
  }
  return relative || own_name.empty() ? named : std::string(own_name);
}

class TBpfProcessSource final : public TProcessSource, private TBpfRecordHandler {
 public:
  explicit TBpfProcessSource(std::shared_ptr<TcbfCBProcess::TState> state)
      : state_(std::move(state)) {}

  ~TBpfProcessSource() override {
    Stop();
    ring_.reset();
    skel_.reset();  // detaches the programs
  }

  // The records the reader had not taken yet are still decoded and handed on, the handlers get
  // what is queued for a while, and what they cannot take is counted dropped.
  void Stop() override {
    if (reader_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      reader_.join();
      if (ring_) (void)ring_buffer__consume(ring_.get());
    }
    if (dispatcher_) dispatcher_->Stop(kDrainAtStop);
    if (skel_ && skel_->bss) {
      lost_ = KernelLost();
      ReportLosses(true);
    }
  }

  void Start(size_t ring_bytes) {
    libbpf_set_print(KeepLibbpfWarning);
    {
      std::lock_guard<std::mutex> g(g_libbpf_mu);
      g_libbpf_last.clear();
    }
    skel_.reset(process_events::open());
    if (!skel_) Refuse("cannot open the programs", errno);
    if (int err = bpf_map__set_max_entries(skel_->maps.events, static_cast<__u32>(ring_bytes))) {
      Refuse("cannot size the ring buffer", -err);
    }
    if (int err = process_events::load(skel_.get()))
      Refuse("the kernel refused the programs", -err);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) Refuse("cannot create an eventfd", errno);
    ring_.reset(ring_buffer__new(bpf_map__fd(skel_->maps.events), &TBpfProcessSource::OnRecord,
                                 this, nullptr));
    if (!ring_) Refuse("cannot map the ring buffer", errno);
    TcbfCBProcess::TState* state = state_.get();
    dispatcher_ =
        std::make_unique<TProcessDispatcher>([state](const RProcessEvent& ev) { state->Raise(ev); },
                                             DefaultProcessDispatchThreads(), kDispatchQueue);
    if (int err = process_events::attach(skel_.get())) {
      Refuse("cannot attach to the scheduler's tracepoints", -err);
    }
    // Attached first: a process started during the scan is reported by the programs.
    for (const RLiveProcess& p : ListLiveProcesses()) state_->Seen(p);
    oskel::Log("process source: " + Describe());
    reader_ = std::thread([this] { ReadLoop(); });
  }

  RProcessSourceStats Stats() const override {
    return DispatchedSourceStats(received_, lost_, dispatcher_.get());
  }

  std::string Describe() const override {
    return "eBPF (tp_btf sched_process_fork/exec/exit, ring buffer): image, command line and "
           "user captured in the kernel";
  }

 private:
  static int OnRecord(void* ctx, void* data, size_t size) {
    auto* self = static_cast<TBpfProcessSource*>(ctx);
    if (DecodeBpfProcessRecord(data, size, *self)) ++self->received_;
    return 0;
  }

  void ReadLoop() {
    pollfd fds[2] = {{ring_buffer__epoll_fd(ring_.get()), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, kReadEveryMs);  // a loss waiting to be reported is seen in time too
      if (r < 0) {
        if (errno == EINTR) continue;
        oskel::Log("process source: stopped reading: " + procfs::ErrorText(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      int n = ring_buffer__consume(ring_.get());
      if (n < 0 && n != -EINTR) {
        oskel::Log("process source: stopped reading: " + procfs::ErrorText(-n));
        return;
      }
      lost_ = KernelLost();
      ReportLosses(false);
    }
  }

  uint64_t KernelLost() const {
    return __atomic_load_n(&skel_->bss->lost_records, __ATOMIC_RELAXED);
  }

  void ReportLosses(bool force) {
    const uint64_t total = KernelLost();
    const uint64_t lost = total - lost_reported_;
    if (lost == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_report_ < kReportEvery) return;
    oskel::Log("process source: " + std::to_string(lost) +
               " process events lost: the kernel's ring buffer was full");
    lost_reported_ = total;
    last_report_ = now;
    if (!force) state_->Resync(ListLiveProcesses());  // exits may be among the lost
  }

  // --- records, on the reading thread ---
  void Forked(uint32_t parent, uint32_t parent_tid, uint32_t child, uint32_t uid) override {
    state_->Forked(parent, parent_tid, child);
    state_->UserChanged(child, uid);
  }
  void Executed(RExecFacts f, std::string_view own_name) override {
    if (f.ImageKnown) f.ImageFileName = ResolveImageName(f, own_name);
    state_->UserChanged(f.ProcessId, f.UserId);  // the uid at the exec, captured: it wins
    RProcessEvent ev;
    if (state_->Executed(f, &ev)) dispatcher_->Post(std::move(ev));
  }
  void Exited(uint32_t pid, uint32_t uid) override {
    state_->UserChanged(pid, uid);
    RProcessEvent ev;
    if (state_->Exited(pid, "", 0, &ev)) dispatcher_->Post(std::move(ev));
  }

  std::shared_ptr<TcbfCBProcess::TState> state_;
  std::unique_ptr<process_events, TSkelDeleter> skel_;
  std::unique_ptr<ring_buffer, TRingDeleter> ring_;
  procfs::TFd wake_;
  std::unique_ptr<TProcessDispatcher> dispatcher_;
  std::thread reader_;
  uint64_t lost_reported_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
  std::atomic<uint64_t> received_{0}, lost_{0};
};

}  // namespace

std::unique_ptr<TProcessSource> StartBpfProcessSource(
    const std::shared_ptr<TcbfCBProcess::TState>& state, size_t ring_bytes) {
  auto source = std::make_unique<TBpfProcessSource>(state);
  source->Start(ring_bytes);
  return source;
}
