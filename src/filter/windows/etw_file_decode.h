// Decoding of the payloads (UserData) of the Microsoft-Windows-Kernel-File events that the Windows
// file source takes. Portable: no OS header, no TDH (TDH calls kill the process under wine), so
// the layouts are tested everywhere.
//
// The provider's payloads are packed (no alignment padding), little endian. "P" is a pointer of
// the event's pointer size (4 or 8: a 32-bit system, or EVENT_HEADER_FLAG_32_BIT_HEADER, gives 4),
// "str" a NUL-terminated UTF-16LE string. Layouts by version, from the provider's instrumentation
// manifest (templates NameCreateArgs, CreateArgs(_V1), CleanupArgs(_V1), ReadArgs(_V1),
// DeletePathArgs(_V1), OperationEndArgs); the builds they were checked against are listed in
// filter/windows/README.md, and the test's table holds each layout as a row:
//
//   10 NameCreate, 11 NameDelete  v0  FileKey P, FileName str
//   12 Create                     v0  Irp P, ThreadId P, FileObject P, CreateOptions u32,
//                                     CreateAttributes u32, ShareAccess u32, FileName str
//                                 v1  Irp P, FileObject P, IssuingThreadId u32, CreateOptions u32,
//                                     CreateAttributes u32, ShareAccess u32, FileName str
//   13 Cleanup, 14 Close          v0  Irp P, ThreadId P, FileObject P, FileKey P
//                                 v1  Irp P, FileObject P, FileKey P, IssuingThreadId u32
//   15 Read, 16 Write             v0  ByteOffset u64, Irp P, ThreadId P, FileObject P, FileKey P,
//                                     IOSize u32, IOFlags u32
//                                 v1  ByteOffset u64, Irp P, FileObject P, FileKey P,
//                                     IssuingThreadId u32, IOSize u32, IOFlags u32, ExtraFlags u32
//   26 DeletePath                 v0  Irp P, ThreadId P, FileObject P, FileKey P,
//                                     ExtraInformation P, InfoClass u32, FilePath str
//                                 v1  Irp P, FileObject P, FileKey P, ExtraInformation P,
//                                     IssuingThreadId u32, InfoClass u32, FilePath str
//   24 OperationEnd               v0  Irp P, ExtraInformation P, Status u32 (keyword OP_END 0x40:
//                                     the outcome of the operation that began with the same Irp)
//
// CreateOptions carries the create disposition in its high 8 bits and the create options in its
// low 24 (as the IRP's Parameters.Create.Options does). IOFlags are the IRP's flags
// (IRP_NOCACHE 0x1, IRP_PAGING_IO 0x2, ...).
//
// New versions of this provider have inserted fields (v1 moved the thread id), so a version newer
// than those above is not decoded by guesswork: it gives nullopt like a malformed payload. Bytes
// after the last field are ignored (a later version may append).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

enum class TEtwFileEventKind {
  NameCreate = 10,
  NameDelete = 11,
  Create = 12,
  Cleanup = 13,
  Close = 14,
  Read = 15,
  Write = 16,
  OperationEnd = 24,
  DeletePath = 26,
};

// The disposition part of CreateOptions (FILE_SUPERSEDE ... FILE_OVERWRITE_IF).
inline constexpr uint32_t kFileSupersede = 0;
inline constexpr uint32_t kFileOpen = 1;
inline constexpr uint32_t kFileCreate = 2;
inline constexpr uint32_t kFileOpenIf = 3;
inline constexpr uint32_t kFileOverwrite = 4;
inline constexpr uint32_t kFileOverwriteIf = 5;
// CreateOptions' option bits: the file is deleted when its last handle is closed.
inline constexpr uint32_t kFileDeleteOnClose = 0x00001000;
// IOFlags: the request comes from the memory or cache manager (a mapped view being flushed, the
// lazy writer), not from a process's own read or write call.
inline constexpr uint32_t kIrpPagingIo = 0x2;

// One decoded event. Fields the event's layout lacks stay 0 / empty.
struct REtwFileEvent {
  TEtwFileEventKind Kind = TEtwFileEventKind::Create;
  uint64_t Irp = 0;  // create, delete path, operation end: pairs an operation with its end
  uint64_t FileObject = 0;
  uint64_t FileKey = 0;
  uint64_t ByteOffset = 0;        // read, write
  uint32_t IOSize = 0;            // read, write
  uint32_t IOFlags = 0;           // read, write
  uint32_t CreateOptions = 0;     // create: disposition << 24 | options
  uint32_t CreateAttributes = 0;  // create
  uint32_t ShareAccess = 0;       // create
  uint32_t InfoClass = 0;         // delete path
  uint32_t Status = 0;            // operation end: the NTSTATUS
  std::string FileName;           // UTF-8, as the kernel names it: \Device\HarddiskVolume3\dir\name

  uint32_t Disposition() const { return CreateOptions >> 24; }
  uint32_t Options() const { return CreateOptions & 0x00FFFFFF; }
  bool Succeeded() const { return static_cast<int32_t>(Status) >= 0; }  // NT_SUCCESS
};

// Whether the source decodes events of this id (the kinds above).
bool EtwFileEventIdKnown(uint16_t event_id);

// The event's payload decoded by id and version, or nullopt when the id is not one of the kinds
// above, the version is unknown, the pointer size is not 4 or 8, or the payload is malformed
// (shorter than its fields, a string without its terminating NUL). Never reads outside
// [data, data + size).
std::optional<REtwFileEvent> DecodeEtwFileEvent(uint16_t event_id, uint8_t version,
                                                const void* data, size_t size,
                                                unsigned pointer_size);
