// The kit's in-kernel Linux process source (eBPF).
//
// Three CO-RE programs (bpf/process_events.bpf.c) on the scheduler's BTF tracepoints capture, in
// the kernel, what the creation and termination events need: a fork of a process (creator and
// thread, the child's uid), an exec (process, real parent, real and effective uid, the executed
// file as the exec named it, the argument bytes from the new image's memory) and the exit of a
// process (its uid then). Nothing depends on /proc still holding the process. They deliver
// through one 4 MiB ring buffer; a reading thread decodes the records and hands the events to a
// TProcessDispatcher, whose threads call the handlers.
//
// Lost records: a program that finds the ring buffer full counts the record in the kernel; the
// reading thread reports each run of losses with one diagnostic line (at most one a second) and
// rebuilds the kit's memory of live processes from /proc, since exits may have been among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "filter/cbprocess_source.h"

// What a record says, decoded; what the source does with it.
class TBpfRecordHandler {
 public:
  virtual ~TBpfRecordHandler() = default;
  // A process forked: `parent` with its thread `parent_tid` made `child`, which runs as `uid`.
  virtual void Forked(uint32_t parent, uint32_t parent_tid, uint32_t child, uint32_t uid) = 0;
  // A process started an image. `facts` hold the file as the exec named it (ImageFileName, not
  // yet resolved), the identity of the file that ran (File), the command line, the parent and the
  // uid; `own_name` is that file's own name (its directory entry: "true", "memfd:x"), "" when
  // unknown.
  virtual void Executed(RExecFacts facts, std::string_view own_name) = 0;
  // Process `pid` ended while running as `uid`.
  virtual void Exited(uint32_t pid, uint32_t uid) = 0;
};

// Decodes one ring buffer record. false, and nothing called, for a record of unknown kind or one
// shorter than its kind's fields claim. No system call.
bool DecodeBpfProcessRecord(const void* data, size_t size, TBpfRecordHandler& handler);

// The ring buffer's size. The reader empties it every 100 ms (kReadEveryMs); an exec record is at
// most 17.3 KiB (a 16 KiB command line), about 1.45 KiB with a short one, a fork or exit 24 bytes.
// At a 2-core machine's ceiling of about 1,050 execs a second (a static binary), 100 ms of
// execs with the longest command lines fill 1.8 MiB, with short ones 150 KiB: 4 MiB holds twice
// the worst and about 2,800 short execs. The kernel maps the ring's pages twice into the reader
// (so a record that wraps reads as one), and maps them at once: it costs twice its size in
// resident memory from the start, 8 MiB here. A record that finds it full is counted (Lost).
constexpr size_t kBpfRingBytes = 4u << 20;

// Loads and attaches the programs, learns the live processes and starts reading. `ring_bytes`
// (a power of 2, at least a page) sizes the ring buffer. Throws ECBFilter with one line saying why
// the kernel or this build refused it (the caller falls back to the proc connector).
std::unique_ptr<TProcessSource> StartBpfProcessSource(
    const std::shared_ptr<TcbfCBProcess::TState>& state, size_t ring_bytes = kBpfRingBytes);
