// Decoding of the payloads (UserData) of the Microsoft-Windows-Kernel-Registry events that the
// Windows registry source takes. Portable: no OS header, no TDH (TDH calls kill the process under
// wine), so the layouts are tested everywhere.
//
// Packed (no padding), little endian. "P" is a pointer of the event's pointer size (4 or 8), "str"
// a NUL-terminated UTF-16LE string, "bin(n)" n raw bytes. Layouts from the provider's
// instrumentation manifest (templates task_0CreateKeyArgs, task_0SetValueKeyArgs,
// task_0DeleteValueKeyArgs, task_0DeleteKeyArgs); the builds they were checked against are listed
// in filter/windows/README.md, and the test's table holds each layout as a row:
//
//   1 CreateKey, 2 OpenKey   v0  BaseObject P, KeyObject P, Status u32, Disposition u32,
//                                BaseName str, RelativeName str
//   5 SetValueKey            v0  KeyObject P, Status u32, Type u32, DataSize u32, KeyName str,
//                                ValueName str, CapturedDataSize u16, CapturedData
//                                bin(CapturedDataSize), PreviousDataType u32, PreviousDataSize
//                                u32, PreviousDataCapturedSize u16, PreviousData bin(...)
//   6 DeleteValueKey         v0  KeyObject P, Status u32, KeyName str, ValueName str
//   13 CloseKey              v0  KeyObject P, Status u32, KeyName str (keyword CloseKey 0x1)
//
// Status is the operation's NTSTATUS. KeyObject is the kernel's key object behind one open handle:
// it names that handle from the create/open to its close. BaseName is often empty while
// BaseObject is set (the base key was opened earlier): the full name then comes from the
// base's own open. KeyName of set/delete/close events is often empty too.
//
// Captured data: every published SetValueKey layout, version 0 included, carries the written data,
// but only CapturedDataSize bytes of the DataSize written (the kernel caps the copy; it may also be
// empty). `Captured` says the event holds the whole value (CapturedDataSize == DataSize);
// otherwise the source reads the value from the registry itself. The capture is read by what the
// payload holds, not by its version: a SetValueKey that ends right after ValueName (no manifest
// shows one, but a build that left the capture out would send it) decodes with no capture; one
// that goes on must hold the whole capture block.
//
// Versions: the fields above have kept their places in every version seen; a newer version is
// decoded with the same layout, bytes after its last field ignored. A payload shorter than its
// layout fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class TEtwRegEventKind {
  CreateKey = 1,
  OpenKey = 2,
  SetValueKey = 5,
  DeleteValueKey = 6,
  CloseKey = 13,
};

// The provider's keywords for the events above.
inline constexpr uint64_t kEtwRegKeywordCloseKey = 0x1;
inline constexpr uint64_t kEtwRegKeywordSetValueKey = 0x100;
inline constexpr uint64_t kEtwRegKeywordDeleteValueKey = 0x200;
inline constexpr uint64_t kEtwRegKeywordCreateKey = 0x1000;
inline constexpr uint64_t kEtwRegKeywordOpenKey = 0x2000;

// One decoded event. Fields the event's layout lacks stay 0 / empty.
struct REtwRegEvent {
  TEtwRegEventKind Kind = TEtwRegEventKind::OpenKey;
  uint64_t BaseObject = 0;  // create, open
  uint64_t KeyObject = 0;
  uint32_t Status = 0;       // NTSTATUS
  uint32_t Disposition = 0;  // create, open: 1 a new key, 2 an existing one
  uint32_t Type = 0;         // set value: REG_SZ ...
  uint32_t DataSize = 0;     // set value: bytes written
  std::string BaseName;      // create, open; UTF-8
  std::string RelativeName;  // create, open
  std::string KeyName;       // set value, delete value, close
  std::string ValueName;     // set value, delete value
  bool Captured = false;     // set value: CapturedData is the whole value written
  std::vector<uint8_t> CapturedData;
};

// Whether the source decodes events of this id (the kinds above).
bool EtwRegEventIdKnown(uint16_t event_id);

// The event's payload decoded by id and version, or nullopt when the id is not one of the kinds
// above, the pointer size is not 4 or 8, or the payload is malformed (shorter than its fields, a
// string without its terminating NUL, captured bytes past its end). Never reads outside
// [data, data + size).
std::optional<REtwRegEvent> DecodeEtwRegEvent(uint16_t event_id, uint8_t version, const void* data,
                                              size_t size, unsigned pointer_size);
