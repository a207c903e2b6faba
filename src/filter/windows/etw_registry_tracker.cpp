/*
 * Turns decoded Kernel-Registry events into the component's RRegOperation records. A successful
 * create or open stores the key object's full name in names_, so later set-value, delete-value and
 * close events on that object get the full name; a close erases the entry. Set-value data comes
 * from a whole capture, else from the injected value reader, else from the partial capture, with
 * unnamed_, read_ and lost_ counting the outcomes.
 */
#include "filter/windows/etw_registry_tracker.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "json/utf8.h"

namespace {

// Win32 code for any NT error status the table below does not list.
constexpr int32_t kErrorGenFailure = 31;

// Only ASCII letters are folded; other bytes, UTF-8 ones included, must match exactly.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

bool IsFullName(std::string_view name) { return StartsWithIgnoringCase(name, "\\REGISTRY\\"); }

// Strips every leading and trailing backslash, so "\REGISTRY\MACHINE\" becomes "REGISTRY\MACHINE".
std::string_view TrimSeparators(std::string_view s) {
  while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

// The UTF-16LE code units of `bytes` (an odd last byte is dropped).
std::u16string Utf16(const std::vector<uint8_t>& bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return units;
}

uint64_t LittleEndian(const std::vector<uint8_t>& bytes, size_t width) {
  uint64_t v = 0;
  // Missing high bytes stay zero: bytes 01 02 with width 4 give 0x0201.
  for (size_t i = 0; i < width && i < bytes.size(); ++i) v |= uint64_t{bytes[i]} << (8 * i);
  return v;
}

}  // namespace

RRegKeyPath SplitRegistryPath(const std::string& full_name) {
  struct RRootName {
    std::string_view prefix;
    TRegRoot root;
  };
  static constexpr RRootName kRoots[] = {{"\\REGISTRY\\MACHINE", TRegRoot::LocalMachine},
                                         {"\\REGISTRY\\USER", TRegRoot::Users}};
  // The root prefix must end the name or be followed by a backslash: \REGISTRY\MACHINE\Software\X
  // gives LocalMachine with SubKey Software\X, and \REGISTRY\USER alone gives Users with an empty
  // SubKey.
  for (const RRootName& r : kRoots) {
    if (!StartsWithIgnoringCase(full_name, r.prefix)) continue;
    std::string_view rest = std::string_view(full_name).substr(r.prefix.size());
    if (!rest.empty() && rest.front() != '\\') continue;  // \REGISTRY\MACHINEX is another name
    return RRegKeyPath{r.root, std::string(TrimSeparators(rest))};
  }
  return {};
}

int32_t RegStatusFromNtStatus(uint32_t status) {
  if (status < 0x80000000u) return 0;  // success and informational
  struct RMapped {
    uint32_t nt;
    int32_t win32;
  };
  static constexpr RMapped kMapped[] = {
      {0x80000005u, 234},   // STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA
      {0xC0000008u, 6},     // STATUS_INVALID_HANDLE
      {0xC000000Du, 87},    // STATUS_INVALID_PARAMETER
      {0xC0000017u, 8},     // STATUS_NO_MEMORY: ERROR_NOT_ENOUGH_MEMORY
      {0xC0000022u, 5},     // STATUS_ACCESS_DENIED
      {0xC0000023u, 122},   // STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER
      {0xC0000024u, 6},     // STATUS_OBJECT_TYPE_MISMATCH: ERROR_INVALID_HANDLE
      {0xC0000033u, 123},   // STATUS_OBJECT_NAME_INVALID: ERROR_INVALID_NAME
      {0xC0000034u, 2},     // STATUS_OBJECT_NAME_NOT_FOUND: ERROR_FILE_NOT_FOUND
      {0xC0000035u, 183},   // STATUS_OBJECT_NAME_COLLISION: ERROR_ALREADY_EXISTS
      {0xC000003Au, 3},     // STATUS_OBJECT_PATH_NOT_FOUND
      {0xC000009Au, 1450},  // STATUS_INSUFFICIENT_RESOURCES: ERROR_NO_SYSTEM_RESOURCES
      {0xC000014Cu, 1015},  // STATUS_REGISTRY_CORRUPT
      {0xC000014Du, 1016},  // STATUS_REGISTRY_IO_FAILED
      {0xC000017Cu, 1018},  // STATUS_KEY_DELETED
      {0xC0000181u, 1021},  // STATUS_CHILD_MUST_BE_VOLATILE
  };
  for (const RMapped& m : kMapped) {
    if (m.nt == status) return m.win32;
  }
  return kErrorGenFailure;
}

void SetRegValueData(uint32_t type, const std::vector<uint8_t>& bytes, RRegOperation* op) {
  // All three outputs are reset first, so only the field for this type holds data.
  op->IntegerValue = 0;
  op->StringValue.clear();
  op->BinaryValue.clear();
  switch (type) {
    case REG_VALUETYPE_SZ:
    case REG_VALUETYPE_EXPAND_SZ: {
      std::u16string units = Utf16(bytes);
      // Cut at the first NUL; with none, find gives npos and min keeps every unit.
      units.resize(std::min(units.size(), units.find(u'\0')));
      op->StringValue = oskel::json::Utf8FromUtf16(units);
      break;
    }
    case REG_VALUETYPE_MULTI_SZ: {
      // Strings each ended by a NUL, the list by one more; an empty string ends the list too.
      const std::u16string units = Utf16(bytes);
      std::u16string joined;
      size_t at = 0;
      // Example: units a NUL b NUL NUL give a, U+0017, b; a last string without its NUL is still
      // taken.
      while (at < units.size()) {
        size_t end = units.find(u'\0', at);
        if (end == std::u16string::npos) end = units.size();
        if (end == at) break;
        if (!joined.empty()) joined.push_back(u'\x17');
        joined.append(units, at, end - at);
        at = end + 1;
      }
      op->StringValue = oskel::json::Utf8FromUtf16(joined);
      break;
    }
    case REG_VALUETYPE_DWORD:
      op->IntegerValue = static_cast<int64_t>(LittleEndian(bytes, 4));
      break;
    case 5: {  // REG_DWORD_BIG_ENDIAN
      uint32_t v = 0;
      // First byte most significant: 00 00 01 02 gives 0x0102; fewer than four bytes give a
      // smaller value.
      for (size_t i = 0; i < 4 && i < bytes.size(); ++i) v = v << 8 | bytes[i];
      op->IntegerValue = v;
      break;
    }
    case REG_VALUETYPE_QWORD:
      op->IntegerValue = static_cast<int64_t>(LittleEndian(bytes, 8));
      break;
    default:
      op->BinaryValue = bytes;
      break;
  }
}

TEtwRegistryTracker::TEtwRegistryTracker(TValueReader read_value, size_t capacity)
    : read_value_(std::move(read_value)), names_(capacity) {}

// Set and delete give a before-record and an after-record, close gives one record, and create or
// open give what OpenKey returns, none or one.
std::vector<RRegOperation> TEtwRegistryTracker::OnEvent(const REtwRegEvent& ev, uint32_t pid) {
  std::vector<RRegOperation> ops;
  RRegOperation op;
  op.KeyHandle = static_cast<int64_t>(ev.KeyObject);
  op.OriginatorProcessId = pid;
  switch (ev.Kind) {
    case TEtwRegEventKind::CreateKey:
    case TEtwRegEventKind::OpenKey:
      return OpenKey(ev, pid);
    case TEtwRegEventKind::SetValueKey:
      op.FullName = KeyNameOf(ev);
      op.Kind = TRegOperation::BeforeSetValue;
      op.ValueName = ev.ValueName;
      op.ValueType = static_cast<int32_t>(ev.Type);
      SetValueData(ev, &op);
      ops.push_back(op);
      op.Kind = TRegOperation::AfterSetValue;
      break;
    case TEtwRegEventKind::DeleteValueKey:
      op.FullName = KeyNameOf(ev);
      op.Kind = TRegOperation::BeforeDeleteValue;
      op.ValueName = ev.ValueName;
      ops.push_back(op);
      op.Kind = TRegOperation::AfterDeleteValue;
      break;
    case TEtwRegEventKind::CloseKey:
      op.Kind = TRegOperation::CloseKey;
      // A close is reported even when the key's name is unknown, with an empty FullName.
      if (const std::string* name = names_.Find(ev.KeyObject)) op.FullName = *name;
      names_.Erase(ev.KeyObject);
      ops.push_back(std::move(op));
      return ops;
  }
  // The after-record: the outcome only, the data stays with the before-record.
  op.Status = RegStatusFromNtStatus(ev.Status);
  op.ValueName.clear();
  op.IntegerValue = 0;
  op.StringValue.clear();
  op.BinaryValue.clear();
  ops.push_back(std::move(op));
  return ops;
}

std::vector<RRegOperation> TEtwRegistryTracker::OpenKey(const REtwRegEvent& ev, uint32_t pid) {
  // A failed create or open neither reports nor touches names_.
  if (ev.Status >= 0x80000000u) return {};  // no handle came of it
  const std::string_view relative = TrimSeparators(ev.RelativeName);
  std::string name;
  // A relative name that is itself full replaces the base; the leading backslash is put back after
  // trimming.
  if (IsFullName(ev.RelativeName)) {
    name = std::string(TrimSeparators(ev.RelativeName));
    name.insert(0, 1, '\\');
  } else {
    std::string base = ev.BaseName;
    // An empty BaseName falls back to the name stored when the base key object was opened.
    if (base.empty() && ev.BaseObject != 0) {
      if (const std::string* known = names_.Find(ev.BaseObject)) base = *known;
    }
    if (!IsFullName(base)) {
      // Without a full base the key cannot be named, so it is counted and nothing is reported.
      ++unnamed_;
      names_.Erase(ev.KeyObject);  // a name it had belongs to a handle closed unseen
      return {};
    }
    name = "\\" + std::string(TrimSeparators(base));
    if (!relative.empty()) name.append("\\").append(relative);
  }
  names_.Put(ev.KeyObject, name);
  RRegOperation op;
  op.Kind = ev.Kind == TEtwRegEventKind::CreateKey ? TRegOperation::BeforeCreateKey
                                                   : TRegOperation::BeforeOpenKey;
  op.KeyHandle = static_cast<int64_t>(ev.KeyObject);
  op.FullName = std::move(name);
  op.OriginatorProcessId = pid;
  return {std::move(op)};
}

std::string TEtwRegistryTracker::KeyNameOf(const REtwRegEvent& ev) {
  // The stored name wins over the event's own KeyName; a name that is not full counts as unnamed
  // and gives an empty FullName.
  if (const std::string* name = names_.Find(ev.KeyObject)) return *name;
  if (IsFullName(ev.KeyName)) return "\\" + std::string(TrimSeparators(ev.KeyName));
  ++unnamed_;
  return {};
}

void TEtwRegistryTracker::SetValueData(const REtwRegEvent& ev, RRegOperation* op) {
  // A failed write changed nothing: the registry holds the old value, so it is not read.
  if (ev.Captured || ev.Status >= 0x80000000u) {
    SetRegValueData(ev.Type, ev.CapturedData, op);
    return;
  }
  uint32_t type = ev.Type;
  std::vector<uint8_t> bytes;
  // The registry is read only when the key has a known full name and a reader was given; read_
  // counts successful reads.
  if (!op->FullName.empty() && read_value_ &&
      read_value_(op->FullName, ev.ValueName, &type, &bytes)) {
    ++read_;
    op->ValueType = static_cast<int32_t>(type);  // what the key holds now
    SetRegValueData(type, bytes, op);
    return;
  }
  // Neither a whole capture nor a read: counted as lost, and the event's type and partial bytes
  // are used.
  ++lost_;
  SetRegValueData(ev.Type, ev.CapturedData, op);  // the part the kernel copied, if any
}
