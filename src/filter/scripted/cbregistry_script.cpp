// The scripted registry source: turns script lines into registry operations (the line format is
// in filter/cbregistry.h).
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "filter/cbregistry_source.h"
#include "filter/scripted/script_feed.h"

namespace {

struct REventName {
  const char* name;
  TRegOperation kind;
};

constexpr REventName kEvents[] = {
    {"BeforeCreateKey", TRegOperation::BeforeCreateKey},
    {"BeforeOpenKey", TRegOperation::BeforeOpenKey},
    {"BeforeRenameKey", TRegOperation::BeforeRenameKey},
    {"BeforeSetValue", TRegOperation::BeforeSetValue},
    {"BeforeDeleteValue", TRegOperation::BeforeDeleteValue},
    {"AfterSetValue", TRegOperation::AfterSetValue},
    {"AfterDeleteValue", TRegOperation::AfterDeleteValue},
    {"AfterRenameKey", TRegOperation::AfterRenameKey},
    {"CloseKey", TRegOperation::CloseKey},
};

// An integer member within [lo, hi]; `def` when absent. A member that is present but not such a
// number refuses the line.
int64_t IntMember(const TScriptEvent& ev, const char* name, int64_t def, int64_t lo, int64_t hi) {
  if (!ev.Has(name) || ev.raw()[name].IsNull()) return def;
  // Int answers its default for a non-number: two different defaults tell the cases apart.
  const int64_t a = ev.Int(name, std::numeric_limits<int64_t>::min());
  const int64_t b = ev.Int(name, std::numeric_limits<int64_t>::max());
  if (a != b || a < lo || a > hi) {
    throw ECBFilter(std::string(name) + " is not a number in range");
  }
  return a;
}

// A 32-bit field that scripts may also write unsigned (an access mask such as 0x80000000).
int32_t Int32Member(const TScriptEvent& ev, const char* name) {
  const int64_t v = IntMember(ev, name, 0, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<uint32_t>::max());
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

std::vector<uint8_t> HexBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c == ' ' && high < 0) {
      continue;
    } else {
      throw ECBFilter("BinaryValue is not hex text (pairs of hex digits, spaces between pairs)");
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) throw ECBFilter("BinaryValue has an odd number of hex digits");
  return bytes;
}

RRegOperation ReadOperation(TRegOperation kind, const TScriptEvent& ev) {
  RRegOperation op;
  op.Kind = kind;
  if (!ev.Has("KeyHandle")) throw ECBFilter("KeyHandle is missing");
  op.KeyHandle = IntMember(ev, "KeyHandle", 0, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max());
  op.FullName = ev.Str("FullName");
  op.OriginatorProcessId = static_cast<uint32_t>(
      IntMember(ev, "OriginatorProcessId", 0, 0, std::numeric_limits<uint32_t>::max()));
  op.OriginatorProcessName = ev.Str("OriginatorProcessName");
  switch (kind) {
    case TRegOperation::BeforeCreateKey:
    case TRegOperation::BeforeOpenKey:
      if (op.FullName.empty()) throw ECBFilter("FullName is missing");
      op.DesiredAccess = Int32Member(ev, "DesiredAccess");
      break;
    case TRegOperation::BeforeRenameKey:
      op.NewName = ev.Str("NewName");
      if (op.NewName.empty()) throw ECBFilter("NewName is missing");
      break;
    case TRegOperation::BeforeSetValue:
      op.ValueName = ev.Str("ValueName");
      op.ValueType = Int32Member(ev, "ValueType");
      op.IntegerValue = IntMember(ev, "IntegerValue", 0, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max());
      op.StringValue = ev.Str("StringValue");
      op.BinaryValue = HexBytes(ev.Str("BinaryValue"));
      break;
    case TRegOperation::BeforeDeleteValue:
      op.ValueName = ev.Str("ValueName");
      break;
    case TRegOperation::AfterSetValue:
    case TRegOperation::AfterDeleteValue:
      op.Status = Int32Member(ev, "Status");
      break;
    case TRegOperation::AfterRenameKey:
      op.Status = Int32Member(ev, "Status");
      op.NewName = ev.Str("NewName");
      break;
    case TRegOperation::CloseKey:
      break;
  }
  return op;
}

}  // namespace

void StartScriptedRegistrySource(const std::shared_ptr<TcbfCBRegistry::TState>& state) {
  for (const REventName& e : kEvents) {
    // The feed may still hold a copy of this handler after StopFilter: the state it keeps alive
    // is inactive by then and delivers nothing.
    RegisterScriptedEvent(state.get(), e.name, [state, kind = e.kind](const TScriptEvent& ev) {
      state->Deliver(ReadOperation(kind, ev));
    });
  }
}

void StopScriptedRegistrySource(const TcbfCBRegistry::TState* state) {
  UnregisterScriptedEvents(state);
}
