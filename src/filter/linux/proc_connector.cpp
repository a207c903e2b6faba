#include "filter/linux/proc_connector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "filter/linux/proc_connector_procfs.h"
#include "tools/log.h"

namespace procfs = oskel::procfs;

namespace {

constexpr int kReceiveBuffer = 8 << 20;
constexpr size_t kDatagram = 64 * 1024;
constexpr size_t kDispatchQueue = 1 << 16;
// How long a stop lets the handlers take the events still queued (the rest is counted dropped).
constexpr auto kDrainAtStop = std::chrono::milliseconds(500);
// Datagrams read between two looks at the stop flag, so a storm cannot hold up StopFilter.
constexpr int kBatch = 256;
constexpr auto kReportEvery = std::chrono::seconds(1);
constexpr int kReaderNice = -10;

[[noreturn]] void Fail(const std::string& what, int err) {
  std::string text = "process source: " + what + ": " + procfs::ErrorText(err);
  if (err == EPERM || err == EACCES) {
    text = "process source: netlink proc connector needs root (CAP_NET_ADMIN): " +
           procfs::ErrorText(err);
  }
  throw ECBFilter(text);
}

// Sends one PROC_CN_MCAST_LISTEN or _IGNORE request to the kernel; its answer carries ack + 1.
int SendOp(int sock, uint32_t ack, uint32_t op) {
  constexpr size_t kLen = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t));
  alignas(nlmsghdr) char req[kLen] = {};
  nlmsghdr nl{};
  nl.nlmsg_len = kLen;
  nl.nlmsg_type = NLMSG_DONE;
  cn_msg cn{};
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  cn.seq = 0;
  cn.ack = ack;
  cn.len = sizeof(uint32_t);
  std::memcpy(req, &nl, sizeof nl);
  std::memcpy(req + NLMSG_HDRLEN, &cn, sizeof cn);
  std::memcpy(req + NLMSG_HDRLEN + sizeof cn, &op, sizeof op);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n = ::sendto(sock, req, kLen, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  return n == static_cast<ssize_t>(kLen) ? 0 : errno;
}

}  // namespace

// --- source ---

TProcConnectorSource::TProcConnectorSource(std::shared_ptr<TcbfCBProcess::TState> state,
                                           std::string fallback_reason)
    : state_(std::move(state)),
      fallback_reason_(std::move(fallback_reason)),
      buf_(new uint64_t[kDatagram / sizeof(uint64_t)]) {}

TProcConnectorSource::~TProcConnectorSource() { Stop(); }

void TProcConnectorSource::Stop() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
  if (dispatcher_) dispatcher_->Stop(kDrainAtStop);
  if (listen_sent_) {
    // Old kernels count listeners per request, not per socket: undo exactly our own LISTEN.
    (void)SendOp(sock_.get(), listen_ack_, PROC_CN_MCAST_IGNORE);
    listen_sent_ = false;
    ReportLosses(true);
  }
}

void TProcConnectorSource::Start(int32_t timeout_ms) {
  sock_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!sock_.valid()) Fail("cannot open a netlink connector socket", errno);
  if (::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
                   sizeof kReceiveBuffer) != 0) {
    // Without CAP_NET_ADMIN the buffer is capped by net.core.rmem_max; take what it allows.
    (void)::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_groups = CN_IDX_PROC;
  self.nl_pid = 0;  // the kernel picks a unique port: several sources may run in one process
  if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    Fail("cannot join the proc connector's group", errno);
  }
  socklen_t len = sizeof self;
  if (::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    Fail("cannot read the netlink socket's port", errno);
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) Fail("cannot create an eventfd", errno);

  TcbfCBProcess::TState* state = state_.get();
  dispatcher_ =
      std::make_unique<TProcessDispatcher>([state](const RProcessEvent& ev) { state->Raise(ev); },
                                           DefaultProcessDispatchThreads(), kDispatchQueue);

  // The kernel answers every listener's request on the group; our port number, echoed plus one
  // in the answer's ack, tells ours from theirs.
  listen_ack_ = self.nl_pid;
  Subscribe(timeout_ms);
  for (const RLiveProcess& p : ListLiveProcesses()) state_->Seen(p);
  reader_ = std::thread([this] { ReadLoop(); });
  oskel::Log("process source: " + Describe());
}

void TProcConnectorSource::Subscribe(int32_t timeout_ms) {
  if (int err = SendOp(sock_.get(), listen_ack_, PROC_CN_MCAST_LISTEN)) {
    Fail("cannot subscribe to the proc connector", err);
  }
  listen_sent_ = true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  while (!acked_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) Fail("cannot wait for the proc connector", errno);
    bool overflowed = false, drained = false;
    if (r > 0) ReadAvailable(&overflowed, &drained, kBatch);
  }
  if (!acked_) {
    const std::string why = ::geteuid() == 0
                                ? "(is the sensor outside the initial user and pid namespaces?)"
                                : "(netlink proc connector needs root, CAP_NET_ADMIN)";
    throw ECBFilter("process source: the kernel did not confirm the subscription within " +
                    std::to_string(timeout_ms) + " ms " + why);
  }
  if (ack_err_ != 0) Fail("the kernel refused the subscription", static_cast<int>(ack_err_));
}

void TProcConnectorSource::ReadAvailable(bool* overflowed, bool* drained, int max_datagrams) {
  for (int i = 0; i < max_datagrams; ++i) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sock_.get(), buf_.get(), kDatagram, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // the kernel dropped messages: the numbering tells how many
        *overflowed = true;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) read_error_ = errno;
      *drained = true;
      break;
    }
    if (from.nl_pid != 0) continue;  // only the kernel speaks on this group
    decoder_.Decode(buf_.get(), static_cast<size_t>(n), *this);
  }
  ApplyPending();
  received_ = decoder_.Received();
  lost_ = decoder_.Lost();
}

void TProcConnectorSource::ReadLoop() {
  // A short-lived process is often gone before its exec message is read; on a busy machine the
  // reader's wake-up latency decides. Only this thread is raised, and it does little per message.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kReaderNice);
  pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    const bool pending = overflow_pending_ || decoder_.Lost() > lost_reported_;
    // While a loss waits to be reported, wake up to report it even if nothing else arrives.
    int r = ::poll(fds, 2, pending ? 1000 : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      oskel::Log("process source: stopped reading: " + procfs::ErrorText(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    bool overflowed = false, drained = false;
    if (fds[0].revents != 0) ReadAvailable(&overflowed, &drained, kBatch);
    if (read_error_ != 0) {  // would come back at every poll: stop rather than spin
      oskel::Log("process source: stopped reading: " + procfs::ErrorText(read_error_));
      return;
    }
    overflow_pending_ = overflow_pending_ || overflowed;
    if (drained || r == 0) ReportLosses(false);
  }
}

void TProcConnectorSource::ReportLosses(bool force) {
  const uint64_t lost = decoder_.Lost() - lost_reported_;
  if (lost == 0 && !overflow_pending_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_report_ < kReportEvery) return;
  oskel::Log("process source: " + (lost ? std::to_string(lost) : std::string("some")) +
             " process events lost: the kernel's receive buffer overflowed");
  lost_reported_ = decoder_.Lost();
  last_report_ = now;
  if (overflow_pending_ && !force) state_->Resync(ListLiveProcesses());  // exits may be lost
  overflow_pending_ = false;
}

RProcessSourceStats TProcConnectorSource::Stats() const {
  return DispatchedSourceStats(received_, lost_, dispatcher_.get());
}

std::string TProcConnectorSource::Describe() const {
  std::string text =
      "netlink proc connector (image, command line and parent read from /proc at the exec)";
  if (!fallback_reason_.empty()) text += "; eBPF not used: " + fallback_reason_;
  return text;
}

void TProcConnectorSource::Forked(uint32_t parent_tgid, uint32_t parent_tid, uint32_t child) {
  pending_.push_back({RPending::TKind::Fork, child, parent_tgid, parent_tid, 0, {}});
}

void TProcConnectorSource::Executed(uint32_t tgid) {
  // /proc at once, before a short-lived process is gone.
  RPending p{RPending::TKind::Exec, tgid, 0, 0, 0, ReadExecFacts(tgid)};
  auto [it, first] = pending_exec_.try_emplace(tgid, pending_.size());
  if (!first) {
    // The same process's earlier exec in this batch: when its /proc read found this file, it was
    // read after this exec, and what it holds is this exec's.
    RExecFacts& earlier = pending_[it->second].exec;
    const bool same = earlier.FileKnown && p.exec.FileKnown && earlier.File == p.exec.File &&
                      earlier.ImageFileName == p.exec.ImageFileName;
    if (same || !earlier.FileKnown) {
      earlier.ImageKnown = earlier.FileKnown = false;
      earlier.ImageFileName.clear();
      earlier.CommandLine.clear();
    }
    it->second = pending_.size();
  }
  pending_.push_back(std::move(p));
}

void TProcConnectorSource::Exited(uint32_t tgid) {
  pending_.push_back({RPending::TKind::Exit, tgid, 0, 0, 0, {}});
}

void TProcConnectorSource::UserChanged(uint32_t tgid, uint32_t ruid) {
  pending_.push_back({RPending::TKind::Uid, tgid, 0, 0, ruid, {}});
}

void TProcConnectorSource::ApplyPending() {
  for (RPending& p : pending_) {
    RProcessEvent ev;
    switch (p.kind) {
      case RPending::TKind::Fork:
        state_->Forked(p.parent, p.parent_tid, p.pid);
        break;
      case RPending::TKind::Exec:
        if (state_->Executed(p.exec, &ev)) dispatcher_->Post(std::move(ev));
        break;
      case RPending::TKind::Exit:
        if (state_->Exited(p.pid, "", 0, &ev)) dispatcher_->Post(std::move(ev));
        break;
      case RPending::TKind::Uid:
        state_->UserChanged(p.pid, p.uid);
        break;
    }
  }
  pending_.clear();
  pending_exec_.clear();
}

void TProcConnectorSource::Acknowledged(uint32_t ack, uint32_t err) {
  if (ack == listen_ack_ + 1) {
    acked_ = true;
    ack_err_ = err;
  }
}
