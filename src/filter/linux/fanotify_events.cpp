/*
 * Walks and parses the records a fanotify group writes into a read buffer. FanEventLength bounds
 * each record by its own event_len, and ForEachFanEvent steps through the buffer with it, handing
 * each record to ParseFanEvent; the count helpers and DropEventsOf use the same bound.
 * ParseFanEvent reads the info records that follow the metadata and picks out the folder handle,
 * the name and the object's handle. Every field is copied out with memcpy, so the buffer needs no
 * alignment.
 */
#include "filter/linux/fanotify_events.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cstring>

namespace oskel::fanotify {

size_t FanEventLength(const char* buf, size_t len) {
  fanotify_event_metadata meta;
  if (len < sizeof meta) return 0;
  std::memcpy(&meta, buf, sizeof meta);
  // A length below the metadata size would start the next record inside this one, and one beyond
  // len belongs to a cut record: both return 0, which ends every walk.
  if (meta.event_len < sizeof meta || meta.event_len > len) return 0;
  return meta.event_len;
}

size_t CountFanEvents(const char* buf, size_t len) {
  return ForEachFanEvent(buf, len, [](const RFanEvent&) {});
}

size_t FanEventOperations(const RFanEvent& ev) {
  constexpr uint64_t kOperations[] = {FAN_CREATE | FAN_MOVED_TO, FAN_MODIFY,
                                      FAN_DELETE | FAN_MOVED_FROM, FAN_ACCESS};
  size_t n = 0;
  for (uint64_t bits : kOperations) n += (ev.mask & bits) != 0 ? 1 : 0;
  // A mask with FAN_CREATE and FAN_MODIFY gives 2; a mask with none of the four groups, such as a
  // plain open, still gives 1.
  return n == 0 ? 1 : n;
}

size_t CountFanOperations(const char* buf, size_t len) {
  size_t n = 0;
  ForEachFanEvent(buf, len, [&](const RFanEvent& ev) { n += FanEventOperations(ev); });
  return n;
}

size_t DropEventsOf(int32_t pid, char* buf, size_t len, uint64_t* removed) {
  size_t kept = 0;
  // The loop stops when FanEventLength returns 0, so bytes of a trailing partial record are never
  // copied down and are lost.
  for (size_t at = 0; size_t n = FanEventLength(buf + at, len - at); at += n) {
    fanotify_event_metadata meta;
    std::memcpy(&meta, buf + at, sizeof meta);
    if (meta.pid == pid) {
      ++*removed;
      continue;
    }
    // memmove because kept never passes at, and the two ranges can overlap.
    if (kept != at) std::memmove(buf + kept, buf + at, n);
    kept += n;
  }
  return kept;
}

RFanEvent ParseFanEvent(const char* buf, size_t event_len) {
  fanotify_event_metadata meta;
  std::memcpy(&meta, buf, sizeof meta);
  RFanEvent ev;
  ev.raw = std::string_view(buf, event_len);
  ev.mask = meta.mask;
  ev.pid = meta.pid;
  // Info records start after metadata_len; a smaller value falls back to the fixed header size.
  size_t off = meta.metadata_len < sizeof meta ? sizeof meta : meta.metadata_len;
  while (off + sizeof(fanotify_event_info_header) <= event_len) {
    fanotify_event_info_header hdr;
    std::memcpy(&hdr, buf + off, sizeof hdr);
    if (hdr.len < sizeof hdr || off + hdr.len > event_len) break;
    const size_t fid_head = sizeof(fanotify_event_info_fid);  // header + fsid
    const bool named = hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME;
    // The record must hold at least the 8-byte file_handle header (handle_bytes, handle_type)
    // after the info header and fsid.
    if ((named || hdr.info_type == FAN_EVENT_INFO_TYPE_FID) && hdr.len >= fid_head + 8) {
      const char* rec = buf + off;
      const char* handle = rec + fid_head;
      uint32_t handle_bytes;
      std::memcpy(&handle_bytes, handle, sizeof handle_bytes);
      // For handle_bytes 8, handle_len is 16.
      const size_t handle_len = 8 + static_cast<size_t>(handle_bytes);  // header: bytes, type
      // Strictly less: a name needs at least one byte after the handle. strnlen keeps it inside
      // the record when no NUL ends it.
      if (named && fid_head + handle_len < hdr.len) {
        const char* name = handle + handle_len;
        const size_t room = hdr.len - fid_head - handle_len;
        ev.has_name = true;
        ev.fsid = std::string_view(rec + sizeof hdr, 8);
        ev.handle = std::string_view(handle, handle_len);
        ev.name = std::string_view(name, strnlen(name, room));
      } else if (!named && fid_head + handle_len <= hdr.len) {
        ev.object = std::string_view(handle, handle_len);
      }
    }
    off += hdr.len;
  }
  return ev;
}

}  // namespace oskel::fanotify
