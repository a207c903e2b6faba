// Decoding the proc connector's datagrams: which messages are process creations and terminations,
// and how lost messages are counted from the kernel's per-CPU numbering. The datagrams are built
// here as the kernel lays them out. And what the source reads of the live processes in /proc.
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/linux/proc_connector.h"
#include "filter/linux/proc_connector_procfs.h"
#include "linux/tools_unprivileged.h"

namespace {

struct TMessage {
  uint32_t idx = CN_IDX_PROC;
  uint32_t seq = 0;
  uint32_t ack = 0;
  proc_event ev{};
  int cut = 0;  // bytes taken off the event's end while cn_msg.len still claims them
};

TMessage Fork(uint32_t cpu, uint32_t seq, int parent_tgid, int parent_pid, int child_tgid,
              int child_pid) {
  TMessage m;
  m.seq = seq;
  m.ev.what = proc_event::PROC_EVENT_FORK;
  m.ev.cpu = cpu;
  m.ev.event_data.fork = {parent_pid, parent_tgid, child_pid, child_tgid};
  return m;
}
TMessage Exec(uint32_t cpu, uint32_t seq, int tgid) {
  TMessage m;
  m.seq = seq;
  m.ev.what = proc_event::PROC_EVENT_EXEC;
  m.ev.cpu = cpu;
  m.ev.event_data.exec = {tgid, tgid};
  return m;
}
TMessage Exit(uint32_t cpu, uint32_t seq, int tgid, int pid) {
  TMessage m;
  m.seq = seq;
  m.ev.what = proc_event::PROC_EVENT_EXIT;
  m.ev.cpu = cpu;
  m.ev.event_data.exit.process_pid = pid;
  m.ev.event_data.exit.process_tgid = tgid;
  return m;
}
TMessage Ack(uint32_t cpu, uint32_t seq, uint32_t ack, uint32_t err) {
  TMessage m;
  m.seq = seq;
  m.ack = ack;
  m.ev.what = proc_event::PROC_EVENT_NONE;
  m.ev.cpu = cpu;
  m.ev.event_data.ack.err = err;
  return m;
}
TMessage Uid(uint32_t cpu, uint32_t seq, int tgid, int pid, uint32_t ruid, uint32_t euid) {
  TMessage m;
  m.seq = seq;
  m.ev.what = proc_event::PROC_EVENT_UID;
  m.ev.cpu = cpu;
  m.ev.event_data.id.process_pid = pid;
  m.ev.event_data.id.process_tgid = tgid;
  m.ev.event_data.id.r.ruid = ruid;
  m.ev.event_data.id.e.euid = euid;
  return m;
}
TMessage Gid(uint32_t cpu, uint32_t seq, int tgid) {
  TMessage m = Uid(cpu, seq, tgid, tgid, 0, 0);
  m.ev.what = proc_event::PROC_EVENT_GID;
  return m;
}

// One datagram holding the messages one after another, each in its own netlink message.
std::vector<uint64_t> Datagram(const std::vector<TMessage>& msgs, size_t* len) {
  std::vector<char> bytes;
  for (const TMessage& m : msgs) {
    const size_t payload = sizeof(cn_msg) + sizeof(proc_event) - static_cast<size_t>(m.cut);
    nlmsghdr nl{};
    nl.nlmsg_len = NLMSG_LENGTH(payload);
    nl.nlmsg_type = NLMSG_DONE;
    cn_msg cn{};
    cn.id.idx = m.idx;
    cn.id.val = CN_VAL_PROC;
    cn.seq = m.seq;
    cn.ack = m.ack;
    cn.len = sizeof(proc_event);
    const size_t at = bytes.size();
    bytes.resize(at + NLMSG_ALIGN(nl.nlmsg_len), '\0');
    std::memcpy(&bytes[at], &nl, sizeof nl);
    std::memcpy(&bytes[at + NLMSG_HDRLEN], &cn, sizeof cn);
    std::memcpy(&bytes[at + NLMSG_HDRLEN + sizeof cn], &m.ev, sizeof m.ev - m.cut);
  }
  *len = bytes.size();
  std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  return aligned;
}

class TRecorder : public TProcConnectorDecoder::THandler {
 public:
  void Forked(uint32_t parent_tgid, uint32_t parent_tid, uint32_t child) override {
    seen.push_back("fork " + std::to_string(parent_tgid) + "/" + std::to_string(parent_tid) +
                   " -> " + std::to_string(child));
  }
  void Executed(uint32_t tgid) override { seen.push_back("exec " + std::to_string(tgid)); }
  void Exited(uint32_t tgid) override { seen.push_back("exit " + std::to_string(tgid)); }
  void UserChanged(uint32_t tgid, uint32_t ruid) override {
    seen.push_back("uid " + std::to_string(tgid) + " " + std::to_string(ruid));
  }
  void Acknowledged(uint32_t ack, uint32_t err) override {
    seen.push_back("ack " + std::to_string(ack) + " err " + std::to_string(err));
  }
  std::vector<std::string> seen;
};

void Decode(TProcConnectorDecoder& d, TRecorder& r, const std::vector<TMessage>& msgs) {
  size_t len = 0;
  std::vector<uint64_t> buf = Datagram(msgs, &len);
  d.Decode(buf.data(), len, r);
}

}  // namespace

TEST(ProcConnectorDecoder, ProcessesNotThreads) {
  TProcConnectorDecoder d;
  TRecorder r;
  Decode(d, r,
         {Fork(0, 1, 100, 100, 200, 200),  // a process forks a process
          Fork(0, 2, 100, 101, 201, 201),  // ... from its second thread
          Fork(0, 3, 100, 100, 100, 202),  // a new thread of 100: not a process
          Exec(0, 4, 200),
          Uid(0, 5, 200, 200, 65534, 65534),  // setuid: the real uid is the process's user
          Uid(0, 6, 100, 101, 0, 1000),       // by a thread, for its process; euid only
          Gid(0, 7, 200),                     // other kinds are counted, not reported
          Exit(0, 8, 100, 202),               // a thread of 100 ends: not a termination
          Exit(0, 9, 200, 200)});
  EXPECT_EQ(r.seen,
            (std::vector<std::string>{"fork 100/100 -> 200", "fork 100/101 -> 201", "exec 200",
                                      "uid 200 65534", "uid 100 0", "exit 200"}));
  EXPECT_EQ(d.Received(), 9u);
  EXPECT_EQ(d.Lost(), 0u);
}

TEST(ProcConnectorDecoder, LostMessagesFromGapsInEachCpusNumbering) {
  struct Case {
    const char* what;
    std::vector<std::vector<TMessage>> datagrams;
    uint64_t lost;
  } cases[] = {
      {"in order on two CPUs",
       {{Exec(0, 10, 1), Exec(1, 500, 2), Exec(0, 11, 3)}, {Exec(1, 501, 4)}},
       0},
      {"a gap of two on CPU 0",
       {{Exec(0, 10, 1), Exec(1, 7, 2)}, {Exec(0, 13, 3), Exec(1, 8, 4)}},
       2},
      {"gaps on both CPUs", {{Exec(0, 1, 1), Exec(1, 1, 2)}, {Exec(0, 5, 3), Exec(1, 3, 4)}}, 4},
      {"the numbering wraps",
       {{Exec(0, 0xFFFFFFFEu, 1), Exec(0, 0xFFFFFFFFu, 2), Exec(0, 0, 3)}},
       0},
      {"a gap across the wrap", {{Exec(0, 0xFFFFFFFFu, 1), Exec(0, 2, 2)}}, 2},
      {"an older message is no loss", {{Exec(0, 10, 1), Exec(0, 8, 2), Exec(0, 9, 3)}}, 0},
      // Current kernels number acknowledgements with the events; old ones sent cpu -1 and the
      // requester's own numbers, which must not count.
      {"numbered acknowledgement", {{Exec(0, 1, 1), Ack(0, 2, 8, 0), Exec(0, 3, 2)}}, 0},
      {"old acknowledgement",
       {{Ack(UINT32_MAX, 5, 8, 0), Exec(0, 1, 1), Ack(UINT32_MAX, 900, 8, 0), Exec(0, 2, 2)}},
       0},
  };
  for (const Case& c : cases) {
    TProcConnectorDecoder d;
    TRecorder r;
    for (const auto& datagram : c.datagrams) Decode(d, r, datagram);
    EXPECT_EQ(d.Lost(), c.lost) << c.what;
  }
}

TEST(ProcConnectorDecoder, AcknowledgementsAndForeignOrBrokenMessages) {
  TProcConnectorDecoder d;
  TRecorder r;
  TMessage other = Exec(0, 2, 77);
  other.idx = CN_IDX_PROC + 1;  // another connector
  TMessage cut = Exec(0, 3, 78);
  cut.cut = 8;  // cn_msg.len claims more than the netlink message holds
  Decode(d, r, {Ack(1, 9, 4243, 0), other, cut, Ack(1, 10, 4243, EPERM), Exec(0, 4, 79)});
  EXPECT_EQ(r.seen, (std::vector<std::string>{"ack 4243 err 0", "ack 4243 err 1", "exec 79"}));

  // A datagram cut in the middle of a message: what is complete is decoded, nothing more.
  size_t len = 0;
  std::vector<uint64_t> buf = Datagram({Exec(0, 5, 80), Exec(0, 6, 81)}, &len);
  r.seen.clear();
  d.Decode(buf.data(), len - 10, r);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"exec 80"}));
}

// The live processes read at the start (and after losses): one whose image link this process may
// not read (pid 1, seen by the nobody account) is still listed, its image unknown, its user known.
TEST(ProcConnectorProcfs, ALiveProcessWhoseImageCannotBeReadIsListed) {
  const int code = oskel::test::RunUnprivileged([] {
    for (const RLiveProcess& p : ListLiveProcesses()) {
      if (p.ProcessId != 1) continue;
      if (!p.ImageFileName.empty()) return 1;
      return p.UserKnown && p.UserId == 0 ? 0 : 2;
    }
    return 3;
  });
  ASSERT_NE(code, -1) << "could not drop to the nobody account";
  EXPECT_EQ(code, 0) << "1: an image came back; 2: no user; 3: not listed";
}
