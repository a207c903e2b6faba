// The kit's Linux process source: the netlink proc connector.
//
// One netlink socket joined to the connector's process group (needs CAP_NET_ADMIN, i.e. root) with
// an 8 MiB receive buffer (SO_RCVBUFFORCE; the default holds only about 85 processes' events). A
// reading thread takes the kernel's messages: a fork of a process (not of a thread) tells the kit
// who created the child; an exec is a creation, and the thread reads the process's image path,
// command line and parent from /proc at once, before the short-lived process is gone; the exit of
// a process (not of a thread) is a termination. A uid change (setuid and its kin) updates the uid
// the kit keeps of the process, so the user of a creation is the one it had at the exec and a
// termination names its user although /proc no longer has the process. Events go to a
// TProcessDispatcher, whose threads call the handlers, so the reading thread never waits on a
// handler.
//
// Lost events: the kernel numbers its messages per CPU, so a gap in the numbers counts exactly the
// messages lost when the receive buffer overflowed (recv fails with ENOBUFS). Each run of losses
// writes one diagnostic line with the count (at most one line a second), and the kit's memory of
// live processes is then rebuilt from /proc, since exits may have been among the lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "filter/cbprocess_dispatch.h"
#include "filter/cbprocess_source.h"
#include "tools/procfs_linux.h"

// Decodes the datagrams of the proc connector. No system call; used by the reading thread only.
class TProcConnectorDecoder {
 public:
  class THandler {
   public:
    virtual ~THandler() = default;
    // A process (not a thread) forked: `parent_tgid` with its thread `parent_tid` made `child`.
    virtual void Forked(uint32_t parent_tgid, uint32_t parent_tid, uint32_t child) = 0;
    // Process `tgid` started a new image.
    virtual void Executed(uint32_t tgid) = 0;
    // Process `tgid` ended (its last thread, the thread group leader, exited).
    virtual void Exited(uint32_t tgid) = 0;
    // A thread of process `tgid` changed its real uid to `ruid` (or only its effective one).
    virtual void UserChanged(uint32_t tgid, uint32_t ruid) = 0;
    // The kernel's answer to a subscription request: the request's ack plus one, and an errno.
    virtual void Acknowledged(uint32_t ack, uint32_t err) = 0;
  };

  // Every connector message of one datagram, in order. Messages of other connectors, truncated
  // ones and netlink control messages are skipped.
  void Decode(const void* data, size_t len, THandler& handler);

  uint64_t Received() const { return received_; }  // process event messages decoded
  uint64_t Lost() const { return lost_; }          // messages missing from the kernel's numbering

 private:
  void Count(uint32_t cpu, uint32_t seq);

  std::unordered_map<uint32_t, uint32_t> last_seq_;  // per CPU
  uint64_t received_ = 0;
  uint64_t lost_ = 0;
};

class TProcConnectorSource final : public TProcessSource, private TProcConnectorDecoder::THandler {
 public:
  // `fallback_reason`: why the eBPF source is not used ("" when it was not tried); Describe
  // says it.
  TProcConnectorSource(std::shared_ptr<TcbfCBProcess::TState> state, std::string fallback_reason);
  // Stops the reading thread and the dispatcher threads and leaves the connector's group.
  ~TProcConnectorSource() override;
  void Stop() override;

  // Subscribes, waits up to `timeout_ms` for the kernel to confirm, learns the live processes from
  // /proc, and starts reading. Throws ECBFilter with one readable line.
  void Start(int32_t timeout_ms);
  RProcessSourceStats Stats() const override;
  std::string Describe() const override;

 private:
  void Subscribe(int32_t timeout_ms);
  void ReadLoop();
  // Reads what the socket holds now: `overflowed` when the kernel reported lost messages,
  // `drained` when nothing is left (or read_error_ is set).
  void ReadAvailable(bool* overflowed, bool* drained, int max_datagrams);
  void ReportLosses(bool force);
  // Hands the facts decoded since the last call to the kit, in the kernel's order.
  void ApplyPending();

  void Forked(uint32_t parent_tgid, uint32_t parent_tid, uint32_t child) override;
  void Executed(uint32_t tgid) override;
  void Exited(uint32_t tgid) override;
  void UserChanged(uint32_t tgid, uint32_t ruid) override;
  void Acknowledged(uint32_t ack, uint32_t err) override;

  std::shared_ptr<TcbfCBProcess::TState> state_;
  const std::string fallback_reason_;
  oskel::procfs::TFd sock_;
  oskel::procfs::TFd wake_;  // eventfd: ends the reading thread's wait
  std::unique_ptr<TProcessDispatcher> dispatcher_;
  TProcConnectorDecoder decoder_;
  std::unique_ptr<uint64_t[]> buf_;  // one datagram, 8-byte aligned
  std::thread reader_;

  // The facts of one batch of datagrams, applied at its end (ApplyPending): a process that execs
  // twice within a batch showed /proc only its second image, and its first exec learns so.
  struct RPending {
    enum class TKind { Fork, Exec, Exit, Uid } kind;
    uint32_t pid = 0, parent = 0, parent_tid = 0, uid = 0;
    RExecFacts exec;
  };
  std::vector<RPending> pending_;
  std::unordered_map<uint32_t, size_t> pending_exec_;  // pid -> its last exec in pending_

  uint32_t listen_ack_ = 0;
  bool listen_sent_ = false;
  bool acked_ = false;
  uint32_t ack_err_ = 0;

  int read_error_ = 0;             // an unexpected receive error: the reading thread ends
  bool overflow_pending_ = false;  // an overflow not yet reported
  uint64_t lost_reported_ = 0;
  std::chrono::steady_clock::time_point last_report_{};

  std::atomic<uint64_t> received_{0}, lost_{0};
};
