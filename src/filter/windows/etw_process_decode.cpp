/*
 * Walks each payload field by field with a TEtwPayload, in the order its version lays out. Fields
 * the records do not keep are skipped by size. The single ok() test at the end rejects any payload
 * that ran short, even in its first field.
 */
#include "filter/windows/etw_process_decode.h"

#include "filter/windows/etw_payload.h"

namespace {

bool PointerSizeValid(unsigned pointer_size) { return pointer_size == 4 || pointer_size == 8; }

}  // namespace

std::optional<REtwProcessStart> DecodeEtwProcessStart(uint8_t version, const void* data,
                                                      size_t size, unsigned pointer_size) {
  // Checked before anything is read, so a bad size fails even a payload that would otherwise
  // decode.
  if (!PointerSizeValid(pointer_size)) return std::nullopt;
  TEtwPayload in(data, size, pointer_size);
  REtwProcessStart r;
  // Read before the version is looked at, so an unknown version still yields the process id with
  // LayoutKnown false.
  r.ProcessId = in.U32();
  switch (version) {
    case 0:
    case 1:
    case 2:
      in.Skip(8);  // CreateTime
      r.ParentProcessId = in.U32();
      r.SessionId = in.U32();
      if (version >= 1) in.Skip(4);  // Flags
      r.ImageName = in.WideString();
      r.LayoutKnown = true;
      break;
    case 3:
      in.Skip(8 + 8);  // ProcessSequenceNumber, CreateTime
      r.ParentProcessId = in.U32();
      in.Skip(8);  // ParentProcessSequenceNumber
      r.SessionId = in.U32();
      in.Skip(4 + 4 + 4);  // Flags, ProcessTokenElevationType, ProcessTokenIsElevated
      // The SID's length depends on its count, so it is skipped by parsing rather than by a fixed
      // size.
      in.SkipSid();        // MandatoryLabel
      r.ImageName = in.WideString();
      r.LayoutKnown = true;
      break;
    default:
      break;
  }
  // An unknown version passes here whenever its first 4 bytes exist.
  if (!in.ok()) return std::nullopt;
  return r;
}

std::optional<REtwProcessStop> DecodeEtwProcessStop(uint8_t version, const void* data, size_t size,
                                                    unsigned pointer_size) {
  if (!PointerSizeValid(pointer_size)) return std::nullopt;
  TEtwPayload in(data, size, pointer_size);
  REtwProcessStop r;
  r.ProcessId = in.U32();
  // Versions 0 to 2 share one path: version 2 adds 8 bytes up front, and versions 1 and 2 add 28
  // bytes before the name.
  if (version <= 2) {
    if (version == 2) in.Skip(8);  // ProcessSequenceNumber
    in.Skip(8 + 8);                // CreateTime, ExitTime
    r.ExitCode = in.U32();
    in.Skip(4 + 4 + 8 + 8);  // TokenElevationType, HandleCount, CommitCharge, CommitPeak
    if (version >= 1) in.Skip(8 + 5 * 4);  // CPUCycleCount, I/O and fault counters
    r.ImageName = in.NarrowString();
    r.LayoutKnown = true;
  }
  if (!in.ok()) return std::nullopt;
  return r;
}
