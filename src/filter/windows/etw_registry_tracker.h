// Turns decoded Microsoft-Windows-Kernel-Registry events (filter/windows/etw_registry_decode.h)
// into the operations the kit's registry component takes (filter/cbregistry_source.h). Portable,
// so it runs and is tested on every platform. Not thread-safe: one owner thread (the source's
// dispatcher).
//
// What gives what (the key handle of every record is the event's KeyObject):
// - CreateKey (1) / OpenKey (2) that succeeded: BeforeCreateKey / BeforeOpenKey with the key's full
//   name, which is also remembered by KeyObject. The name is RelativeName when that is already a
//   full name (\REGISTRY\...), else the base's name (BaseName, or the name remembered for
//   BaseObject) joined with RelativeName. A key whose base is unknown cannot be named: nothing is
//   raised (counted as unnamed), and later events on it are matched by their own KeyName, if any.
//   A failed create or open gives nothing: no handle came of it.
// - SetValueKey (5): BeforeSetValue (value name, type, data) then AfterSetValue with the outcome.
//   The data comes from the event's capture when whole (or when the write failed: the registry
//   then holds the old value), else from `read_value` (the source reads the registry at once, so
//   a value changed again meanwhile gives the newer data and type), else from what part the
//   event captured, possibly nothing.
// - DeleteValueKey (6): BeforeDeleteValue then AfterDeleteValue.
// - CloseKey (13): CloseKey; the KeyObject is forgotten.
// Set and delete records carry FullName: the remembered name, else the event's own KeyName when
// it is a full name, so the component can match a key opened before the session started. With
// neither they are still passed on (the component knows the handle, or drops them) and counted.
// Renaming a key raises no event of this provider: the source gives no rename records.
//
// The KeyObject -> name map holds at most `capacity` names and forgets the least recently used
// one first, so missed CloseKey events cannot grow it without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter/cbregistry_source.h"
#include "filter/windows/etw_file_tracker.h"
#include "filter/windows/etw_registry_decode.h"

// The roots a full key name can be opened under from user mode.
enum class TRegRoot { None, LocalMachine, Users };

struct RRegKeyPath {
  TRegRoot Root = TRegRoot::None;
  std::string SubKey;  // below the root, without a leading backslash; "" for the root itself
};

// \REGISTRY\MACHINE\x -> LocalMachine "x", \REGISTRY\USER\x -> Users "x" (case ignored); any other
// name (application hives, a relative name) -> None.
RRegKeyPath SplitRegistryPath(const std::string& full_name);

// The Win32 error code that the component's Status carries for an NTSTATUS: 0 for success and
// informational statuses, the code Windows itself gives for the statuses registry calls return,
// ERROR_GEN_FAILURE (31) for any other warning or error, so a failure never reads as success.
int32_t RegStatusFromNtStatus(uint32_t status);

// Sets op's IntegerValue / StringValue / BinaryValue from raw value bytes of `type`: strings
// (REG_SZ, REG_EXPAND_SZ) as UTF-8 up to the first NUL; REG_MULTI_SZ's strings joined by U+0017;
// REG_DWORD (also big-endian) and REG_QWORD as numbers (from the bytes present when shorter);
// every other type as bytes.
void SetRegValueData(uint32_t type, const std::vector<uint8_t>& bytes, RRegOperation* op);

class TEtwRegistryTracker {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 15;
  // Reads the value `value_name` of the key `full_name` now: its type and bytes; false when the
  // key or value cannot be read (gone meanwhile, no access).
  using TValueReader =
      std::function<bool(const std::string& full_name, const std::string& value_name,
                         uint32_t* type, std::vector<uint8_t>* bytes)>;

  explicit TEtwRegistryTracker(TValueReader read_value = {}, size_t capacity = kDefaultCapacity);

  // The records one event issued by process `pid` gives, in order (none, one or two).
  std::vector<RRegOperation> OnEvent(const REtwRegEvent& ev, uint32_t pid);

  size_t Keys() const { return names_.Size(); }
  uint64_t Evicted() const { return names_.Evicted(); }
  uint64_t Unnamed() const { return unnamed_; }  // events whose key could not be named
  uint64_t ValuesRead() const { return read_; }  // values taken from the registry, not the event
  uint64_t ValuesLost() const { return lost_; }  // values neither captured nor readable

 private:
  std::string KeyNameOf(const REtwRegEvent& ev);
  std::vector<RRegOperation> OpenKey(const REtwRegEvent& ev, uint32_t pid);
  void SetValueData(const REtwRegEvent& ev, RRegOperation* op);

  TValueReader read_value_;
  TEtwNameMap names_;  // KeyObject -> full name
  uint64_t unnamed_ = 0;
  uint64_t read_ = 0;
  uint64_t lost_ = 0;
};
