// Decoding of the payloads (UserData) of the Microsoft-Windows-Kernel-Process events that the
// Windows process source takes: event 1 ProcessStart and event 2 ProcessStop. Portable: no OS
// header, no TDH (TDH calls kill the process under wine), so the layouts are tested everywhere.
//
// The provider's payloads are packed (no alignment padding), little endian. Layouts by version,
// from the provider's instrumentation manifest (templates ProcessStartArgs, ProcessStartArgs_V1,
// ProcessStartArgs_V2, ProcessRundownArgs_V1, ProcessStopArgs, ProcessStopArgs_V1,
// ProcessStopArgs_V2):
//
//   ProcessStart v0  ProcessID u32, CreateTime u64, ParentProcessID u32, SessionID u32,
//                    ImageName (UTF-16LE, NUL-terminated)
//   ProcessStart v1  as v0 with Flags u32 before ImageName
//   ProcessStart v2  as v1, then ImageChecksum, TimeDateStamp, PackageFullName,
//                    PackageRelativeAppId (ignored)
//   ProcessStart v3  ProcessID u32, ProcessSequenceNumber u64, CreateTime u64, ParentProcessID u32,
//                    ParentProcessSequenceNumber u64, SessionID u32, Flags u32,
//                    ProcessTokenElevationType u32, ProcessTokenIsElevated u32, MandatoryLabel
//                    (a SID: 8 + 4 * SubAuthorityCount bytes), ImageName, then the v2 tail
//   ProcessStop v0   ProcessID u32, CreateTime u64, ExitTime u64, ExitCode u32,
//                    TokenElevationType u32, HandleCount u32, CommitCharge u64, CommitPeak u64,
//                    ImageName (ANSI, NUL-terminated: the short image name)
//   ProcessStop v1   as v0 with CPUCycleCount u64 and five u32 counters before ImageName
//   ProcessStop v2   as v1 with ProcessSequenceNumber u64 after ProcessID
//
// Versions inserted fields (v3 of the start, v2 of the stop), so a version newer than those
// above is not decoded by guesswork: only ProcessID, the first field of every version so far, is
// taken, and the record says the rest is unknown. None of these fields is a pointer, so the
// pointer size of the event (4 or 8) changes no offset; it is still checked, since a record
// claiming another size is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

inline constexpr uint16_t kEtwProcessStartEventId = 1;
inline constexpr uint16_t kEtwProcessStopEventId = 2;

struct REtwProcessStart {
  uint32_t ProcessId = 0;
  bool LayoutKnown = false;  // the version is one of the above: the fields below were read
  uint32_t ParentProcessId = 0;
  uint32_t SessionId = 0;
  std::string ImageName;  // UTF-8, as the kernel names it: \Device\HarddiskVolume3\...
};

struct REtwProcessStop {
  uint32_t ProcessId = 0;
  bool LayoutKnown = false;
  uint32_t ExitCode = 0;
  std::string ImageName;  // the short name (e.g. "notepad.exe"), ANSI bytes taken as Latin-1
};

// The event's payload decoded by its version, or nullopt when it is malformed: shorter than its
// version's fields, a string without its terminating NUL, an impossible SID, a pointer size other
// than 4 or 8. Never reads outside [data, data + size).
std::optional<REtwProcessStart> DecodeEtwProcessStart(uint8_t version, const void* data,
                                                      size_t size, unsigned pointer_size);
std::optional<REtwProcessStop> DecodeEtwProcessStop(uint8_t version, const void* data, size_t size,
                                                    unsigned pointer_size);
