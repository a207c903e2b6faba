// Decoding the proc connector's datagrams: no system call, so it can be fed synthetic datagrams.
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "filter/linux/proc_connector.h"

namespace {

// Where the event's own part begins: after what, cpu and timestamp.
constexpr size_t kEventHeader = offsetof(proc_event, event_data);

}  // namespace

void TProcConnectorDecoder::Count(uint32_t cpu, uint32_t seq) {
  auto [it, first] = last_seq_.try_emplace(cpu, seq);
  if (first) return;
  const uint32_t gap = seq - it->second - 1;  // modulo 2^32: the numbering wraps
  if (gap < 0x80000000u) lost_ += gap;        // else an older message: no loss to count
  it->second = seq;
}

void TProcConnectorDecoder::Decode(const void* data, size_t len, THandler& handler) {
  int left = static_cast<int>(len);
  for (auto* nh = static_cast<const nlmsghdr*>(data); NLMSG_OK(nh, left);
       nh = NLMSG_NEXT(nh, left)) {
    if (nh->nlmsg_type == NLMSG_NOOP || nh->nlmsg_type == NLMSG_ERROR ||
        nh->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) {
      continue;
    }
    cn_msg cn;
    std::memcpy(&cn, NLMSG_DATA(nh), sizeof cn);
    const size_t room = nh->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg));
    if (cn.id.idx != CN_IDX_PROC || cn.id.val != CN_VAL_PROC || cn.len > room ||
        cn.len < kEventHeader + sizeof(uint32_t)) {
      continue;
    }
    // The payload is only 4-byte aligned and may be shorter or longer than this build's
    // proc_event: copy what there is into a zeroed one.
    proc_event ev;
    std::memset(&ev, 0, sizeof ev);
    std::memcpy(&ev, static_cast<const char*>(NLMSG_DATA(nh)) + sizeof(cn_msg),
                std::min<size_t>(cn.len, sizeof ev));
    if (ev.what == proc_event::PROC_EVENT_NONE) {
      // Current kernels number acknowledgements with the events of their CPU; older ones sent
      // them with cpu -1 and the requester's own numbers, outside that count.
      if (ev.cpu != UINT32_MAX) Count(ev.cpu, cn.seq);
      handler.Acknowledged(cn.ack, ev.event_data.ack.err);
      continue;
    }
    ++received_;
    Count(ev.cpu, cn.seq);
    switch (ev.what) {
      case proc_event::PROC_EVENT_FORK: {
        const auto& f = ev.event_data.fork;
        if (f.child_pid == f.child_tgid) {
          handler.Forked(static_cast<uint32_t>(f.parent_tgid), static_cast<uint32_t>(f.parent_pid),
                         static_cast<uint32_t>(f.child_tgid));
        }
        break;
      }
      case proc_event::PROC_EVENT_EXEC:
        handler.Executed(static_cast<uint32_t>(ev.event_data.exec.process_tgid));
        break;
      case proc_event::PROC_EVENT_UID: {
        const auto& u = ev.event_data.id;
        handler.UserChanged(static_cast<uint32_t>(u.process_tgid), u.r.ruid);
        break;
      }
      case proc_event::PROC_EVENT_EXIT: {
        const auto& x = ev.event_data.exit;
        if (x.process_pid == x.process_tgid) handler.Exited(static_cast<uint32_t>(x.process_tgid));
        break;
      }
      default:
        break;
    }
  }
}
