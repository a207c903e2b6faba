// Reading the records of a fanotify group that reports directory file handles and names
// (FAN_REPORT_DFID_NAME, with FAN_REPORT_FID where the kernel adds the object's own handle).
// Pure parsing: no system call, safe on any byte string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oskel::fanotify {

// One event as the kernel wrote it; the views point into the buffer that was parsed.
struct RFanEvent {
  std::string_view raw;  // the whole event
  uint64_t mask = 0;
  int32_t pid = 0;
  bool has_name = false;    // a DFID_NAME record was found (its fields below are set)
  std::string_view fsid;    // the file system's id, 8 bytes
  std::string_view handle;  // the folder's struct file_handle: header and handle bytes
  std::string_view name;    // the entry in that folder; "." for an event on the folder itself
  std::string_view object;  // the entry's own struct file_handle (FAN_REPORT_FID); may be empty
};

// Calls `each(const RFanEvent&)` for every whole event in `buf`, in order. Stops at the first
// record whose length does not fit; returns the number of events walked.
template <class Each>
size_t ForEachFanEvent(const char* buf, size_t len, Each&& each);

// The number of whole events in `buf`, for counting what is dropped.
size_t CountFanEvents(const char* buf, size_t len);
// The operations one event stands for: the kernel merges a file's queued create, write, delete
// and read into one event, each of which would have been a row. At least 1.
size_t FanEventOperations(const RFanEvent& ev);
// The operations of every whole event in `buf`, for counting what a stop leaves unhandled.
size_t CountFanOperations(const char* buf, size_t len);

// Removes from `buf` the whole events of process `pid`, keeping the others in order; returns the
// new length and adds the number removed to `removed`. Bytes after the last whole event go.
size_t DropEventsOf(int32_t pid, char* buf, size_t len, uint64_t* removed);

// Parses one event that starts at `buf` and spans `event_len` bytes.
RFanEvent ParseFanEvent(const char* buf, size_t event_len);
// The length of the event at `buf` (0 when `len` cannot hold a whole one).
size_t FanEventLength(const char* buf, size_t len);

template <class Each>
size_t ForEachFanEvent(const char* buf, size_t len, Each&& each) {
  size_t count = 0;
  while (size_t n = FanEventLength(buf, len)) {
    each(ParseFanEvent(buf, n));
    ++count;
    buf += n;
    len -= n;
  }
  return count;
}

}  // namespace oskel::fanotify
