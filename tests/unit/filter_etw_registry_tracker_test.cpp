// The Kernel-Registry tracker: decoded events in, the component's records out. Key names built
// from base and relative names, keys opened before the session, the bounded name map, the value
// data (captured, read from the registry, or lost) and the outcome codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/windows/etw_registry_tracker.h"

namespace {

// The full name the tracker should build when \REGISTRY\MACHINE is joined with the Run key's
// relative path.
const std::string kRun = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// "C:\evil.exe" as REG_SZ data: UTF-16LE with its terminator.
const std::vector<uint8_t> kEvil = {'C', 0, ':', 0, '\\', 0, 'e', 0, 'v', 0, 'i', 0,
                                    'l', 0, '.', 0, 'e',  0, 'x', 0, 'e', 0, 0,   0};
constexpr uint32_t kPid = 4711;

// Builds an OpenKey event. Another test switches Kind to reuse it as a CreateKey.
REtwRegEvent Open(uint64_t object, uint64_t base, std::string base_name, std::string relative,
                  uint32_t status = 0) {
  REtwRegEvent ev;
  ev.Kind = TEtwRegEventKind::OpenKey;
  ev.KeyObject = object;
  ev.BaseObject = base;
  ev.BaseName = std::move(base_name);
  ev.RelativeName = std::move(relative);
  ev.Status = status;
  return ev;
}

// DataSize is always the length of the bytes given, so a partial capture here also shrinks
// DataSize.
REtwRegEvent Set(uint64_t object, std::string value, uint32_t type, std::vector<uint8_t> data,
                 bool captured, std::string key_name = "", uint32_t status = 0) {
  REtwRegEvent ev;
  ev.Kind = TEtwRegEventKind::SetValueKey;
  ev.KeyObject = object;
  ev.KeyName = std::move(key_name);
  ev.ValueName = std::move(value);
  ev.Type = type;
  ev.DataSize = static_cast<uint32_t>(data.size());
  ev.CapturedData = std::move(data);
  ev.Captured = captured;
  ev.Status = status;
  return ev;
}

// For events that carry only an object, a value name and a status, such as DeleteValueKey and
// CloseKey.
REtwRegEvent Simple(TEtwRegEventKind kind, uint64_t object, std::string value = "",
                    uint32_t status = 0) {
  REtwRegEvent ev;
  ev.Kind = kind;
  ev.KeyObject = object;
  ev.ValueName = std::move(value);
  ev.Status = status;
  return ev;
}

TEST(EtwRegistryTracker, RunKeyOpenSetDeleteCloseGivesTheRecordsInOrder) {
  TEtwRegistryTracker tracker;
  std::vector<RRegOperation> all;
  // Collects every record from every event in arrival order.
  auto feed = [&](const REtwRegEvent& ev) {
    for (RRegOperation& op : tracker.OnEvent(ev, kPid)) all.push_back(std::move(op));
  };
  feed(Open(0xA1, 0, "\\REGISTRY\\MACHINE", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
  feed(Set(0xA1, "Updater", REG_VALUETYPE_SZ, kEvil, true));
  feed(Simple(TEtwRegEventKind::DeleteValueKey, 0xA1, "Updater"));
  feed(Simple(TEtwRegEventKind::CloseKey, 0xA1));

  // Four events give six records. The open and the close give one each; the set and the delete
  // each give a before and after pair.
  const TRegOperation kinds[] = {TRegOperation::BeforeOpenKey,    TRegOperation::BeforeSetValue,
                                 TRegOperation::AfterSetValue,    TRegOperation::BeforeDeleteValue,
                                 TRegOperation::AfterDeleteValue, TRegOperation::CloseKey};
  ASSERT_EQ(all.size(), std::size(kinds));
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].Kind, kinds[i]);
    // The event's KeyObject comes back as the record's KeyHandle.
    EXPECT_EQ(all[i].KeyHandle, 0xA1);
    EXPECT_EQ(all[i].FullName, kRun);
    EXPECT_EQ(all[i].OriginatorProcessId, kPid);
    // NT status 0 maps to 0.
    EXPECT_EQ(all[i].Status, 0);
  }
  EXPECT_EQ(all[1].ValueName, "Updater");
  EXPECT_EQ(all[1].ValueType, REG_VALUETYPE_SZ);
  // kEvil's UTF-16 is decoded to UTF-8 without its terminator.
  EXPECT_EQ(all[1].StringValue, "C:\\evil.exe");
  EXPECT_EQ(all[3].ValueName, "Updater");
  EXPECT_EQ(tracker.Keys(), 0u) << "the close forgets the key";
  EXPECT_EQ(tracker.Unnamed(), 0u);
}

TEST(EtwRegistryTracker, KeyNamesFromBaseAndRelativeNames) {
  struct RCase {
    const char* what;
    REtwRegEvent ev;
    std::string want;  // "" when the key cannot be named
  } cases[] = {
      {"base name and relative name",
       Open(2, 0, "\\REGISTRY\\USER\\S-1-5-21-1", "Software\\Classes"),
       "\\REGISTRY\\USER\\S-1-5-21-1\\Software\\Classes"},
      {"a full relative name needs no base",
       Open(2, 0, "", "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\"),
       "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet"},
      {"the base known by its object", Open(2, 1, "", "Microsoft\\Windows"),
       "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows"},
      {"the base itself again (no relative name)", Open(2, 1, "", ""),
       "\\REGISTRY\\MACHINE\\SOFTWARE"},
      {"stray separators", Open(2, 0, "\\REGISTRY\\MACHINE\\", "\\SOFTWARE\\x"),
       "\\REGISTRY\\MACHINE\\SOFTWARE\\x"},
      {"an unknown base object", Open(2, 99, "", "Microsoft\\Windows"), ""},
      {"no base at all", Open(2, 0, "", "Microsoft\\Windows"), ""},
  };
  for (const RCase& c : cases) {
    SCOPED_TRACE(c.what);
    TEtwRegistryTracker tracker;
    // Each case starts with object 1 opened as \REGISTRY\MACHINE\SOFTWARE, so base object 1
    // resolves and 99 does not.
    ASSERT_EQ(tracker.OnEvent(Open(1, 0, "\\REGISTRY\\MACHINE", "SOFTWARE"), kPid).size(), 1u);
    const std::vector<RRegOperation> ops = tracker.OnEvent(c.ev, kPid);
    // An open that cannot be named gives no record at all and is counted once in Unnamed.
    if (c.want.empty()) {
      EXPECT_TRUE(ops.empty());
      EXPECT_EQ(tracker.Unnamed(), 1u);
      continue;
    }
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].FullName, c.want);
    // Later events on the key use the name without a KeyName of their own.
    const std::vector<RRegOperation> set =
        tracker.OnEvent(Set(2, "v", REG_VALUETYPE_DWORD, {7, 0, 0, 0}, true), kPid);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].FullName, c.want);
    EXPECT_EQ(set[0].IntegerValue, 7);
  }
}

TEST(EtwRegistryTracker, CreateGivesACreateAndAFailedOpenGivesNothing) {
  TEtwRegistryTracker tracker;
  // The create event is the open builder with its Kind switched.
  REtwRegEvent create = Open(5, 0, "\\REGISTRY\\MACHINE", "SOFTWARE\\New");
  create.Kind = TEtwRegEventKind::CreateKey;
  const std::vector<RRegOperation> made = tracker.OnEvent(create, kPid);
  ASSERT_EQ(made.size(), 1u);
  // CreateKey gives a single BeforeCreateKey record.
  EXPECT_EQ(made[0].Kind, TRegOperation::BeforeCreateKey);
  EXPECT_EQ(made[0].FullName, "\\REGISTRY\\MACHINE\\SOFTWARE\\New");

  // STATUS_OBJECT_NAME_NOT_FOUND: no handle came of it, and the object keeps no stale name.
  EXPECT_TRUE(
      tracker.OnEvent(Open(6, 0, "\\REGISTRY\\MACHINE", "SOFTWARE\\Gone", 0xC0000034u), kPid)
          .empty());
  // The failed open left no name for object 6, so the set on it gets none but still yields two
  // records.
  const std::vector<RRegOperation> set =
      tracker.OnEvent(Set(6, "v", REG_VALUETYPE_DWORD, {1, 0, 0, 0}, true), kPid);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].FullName, "");
}

TEST(EtwRegistryTracker, KeysOpenedBeforeTheSessionAreNamedByTheirEventOrNotAtAll) {
  TEtwRegistryTracker tracker;
  // The event names its key: the component can match it.
  std::vector<RRegOperation> named =
      tracker.OnEvent(Set(0xB0, "Updater", REG_VALUETYPE_SZ, kEvil, true, kRun), kPid);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].FullName, kRun);
  EXPECT_EQ(named[1].FullName, kRun);
  EXPECT_EQ(named[0].StringValue, "C:\\evil.exe");
  EXPECT_EQ(tracker.Unnamed(), 0u);

  // No name anywhere: passed on without one (undeliverable for a handle the kit never saw),
  // counted.
  std::vector<RRegOperation> anonymous =
      tracker.OnEvent(Simple(TEtwRegEventKind::DeleteValueKey, 0xB1, "Updater"), kPid);
  // Even without a name, the delete gives its before and after pair, and both carry the handle.
  ASSERT_EQ(anonymous.size(), 2u);
  EXPECT_EQ(anonymous[0].FullName, "");
  EXPECT_EQ(anonymous[0].KeyHandle, 0xB1);
  EXPECT_EQ(tracker.Unnamed(), 1u);

  // A relative KeyName is no full name: it would match the wrong rules.
  std::vector<RRegOperation> relative =
      tracker.OnEvent(Set(0xB2, "x", REG_VALUETYPE_SZ, kEvil, true, "SOFTWARE\\Microsoft"), kPid);
  ASSERT_EQ(relative.size(), 2u);
  EXPECT_EQ(relative[0].FullName, "");
}

TEST(EtwRegistryTracker, TheNameMapIsBoundedAndForgetsTheLeastRecentlyUsed) {
  // No reader, and room for two keys.
  TEtwRegistryTracker tracker({}, 2);
  for (uint64_t object : {1, 2, 3}) {
    tracker.OnEvent(Open(object, 0, "\\REGISTRY\\MACHINE", "K" + std::to_string(object)), kPid);
  }
  // The third open evicts one of the keys.
  EXPECT_EQ(tracker.Keys(), 2u);
  EXPECT_EQ(tracker.Evicted(), 1u);
  // The first record of a DeleteValueKey probe shows the name the tracker holds for an object.
  auto name_of = [&](uint64_t object) {
    return tracker.OnEvent(Simple(TEtwRegEventKind::DeleteValueKey, object, "v"), kPid)[0].FullName;
  };
  // Object 1 was opened first and not used since, so it is the key forgotten.
  EXPECT_EQ(name_of(1), "");
  EXPECT_EQ(name_of(2), "\\REGISTRY\\MACHINE\\K2");
  EXPECT_EQ(name_of(3), "\\REGISTRY\\MACHINE\\K3");
}

TEST(EtwRegistryTracker, UncapturedDataIsReadFromTheRegistryAndAFailedWriteIsNot) {
  struct RRead {
    std::string key, value;
  };
  std::vector<RRead> reads;
  // Switches the reader between success and failure.
  bool readable = true;
  // The reader gets the full key name and value name, fills type and bytes, and returns true, or
  // false when the value cannot be read. Every call is logged in reads.
  TEtwRegistryTracker tracker([&](const std::string& key, const std::string& value, uint32_t* type,
                                  std::vector<uint8_t>* bytes) {
    reads.push_back({key, value});
    if (!readable) return false;
    *type = REG_VALUETYPE_EXPAND_SZ;
    *bytes = kEvil;
    return true;
  });
  tracker.OnEvent(
      Open(1, 0, "\\REGISTRY\\MACHINE", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"), kPid);

  // Nothing was captured and no bytes came, so the tracker reads the value through the callback.
  std::vector<RRegOperation> read =
      tracker.OnEvent(Set(1, "Updater", REG_VALUETYPE_SZ, {}, false), kPid);
  ASSERT_EQ(read.size(), 2u);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].key, kRun);
  EXPECT_EQ(reads[0].value, "Updater");
  EXPECT_EQ(read[0].StringValue, "C:\\evil.exe");
  EXPECT_EQ(read[0].ValueType, REG_VALUETYPE_EXPAND_SZ) << "the type the key holds now";
  // The one successful read is counted.
  EXPECT_EQ(tracker.ValuesRead(), 1u);

  // Gone by the time it is read: the part the kernel copied, else nothing.
  readable = false;
  // The first 6 bytes, which are "C:\" in UTF-16LE.
  std::vector<uint8_t> part(kEvil.begin(), kEvil.begin() + 6);
  std::vector<RRegOperation> lost =
      tracker.OnEvent(Set(1, "Updater", REG_VALUETYPE_SZ, part, false), kPid);
  // The read fails, so the captured part is used with the event's own type.
  EXPECT_EQ(lost[0].StringValue, "C:\\");
  EXPECT_EQ(lost[0].ValueType, REG_VALUETYPE_SZ);
  EXPECT_EQ(tracker.ValuesLost(), 1u);

  // STATUS_ACCESS_DENIED: the registry holds the old value, which must not pass for the new one.
  reads.clear();
  readable = true;
  std::vector<RRegOperation> denied =
      tracker.OnEvent(Set(1, "Updater", REG_VALUETYPE_SZ, {}, false, "", 0xC0000022u), kPid);
  ASSERT_EQ(denied.size(), 2u);
  // A failing status skips the read altogether.
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(denied[0].StringValue, "");
  EXPECT_EQ(denied[1].Kind, TRegOperation::AfterSetValue);
  // 0xC0000022 becomes Win32 code 5 on the after record.
  EXPECT_EQ(denied[1].Status, 5);

  // A key that cannot be named cannot be read either.
  tracker.OnEvent(Set(77, "x", REG_VALUETYPE_SZ, {}, false), kPid);
  EXPECT_TRUE(reads.empty());
}

TEST(EtwRegistryTracker, ValueDataByType) {
  struct RCase {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> bytes;
    int64_t integer;
    std::string text;
    std::vector<uint8_t> binary;
  } cases[] = {
      {"REG_SZ stops at its terminator", 1, {'a', 0, 0, 0, 'z', 0}, 0, "a", {}},
      {"REG_SZ without terminator", 1, {'a', 0, 'b', 0}, 0, "ab", {}},
      {"REG_SZ, odd last byte dropped", 1, {'a', 0, 'b'}, 0, "a", {}},
      {"REG_EXPAND_SZ, beyond ASCII",
       2,
       {'%', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE},
       0,
       "%\xC3\xA9\xF0\x9F\x98\x80",
       {}},
      {"REG_MULTI_SZ joined by U+0017",
       7,
       {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0},
       0,
       "a\x17"
       "bc",
       {}},
      {"REG_MULTI_SZ empty", 7, {0, 0}, 0, "", {}},
      {"REG_DWORD", 4, {0x78, 0x56, 0x34, 0x12}, 0x12345678, "", {}},
      {"REG_DWORD short", 4, {0x01}, 1, "", {}},
      {"REG_DWORD_BIG_ENDIAN", 5, {0x12, 0x34, 0x56, 0x78}, 0x12345678, "", {}},
      {"REG_QWORD",
       11,
       {1, 2, 3, 4, 5, 6, 7, 0x80},
       static_cast<int64_t>(0x8007060504030201ull),
       "",
       {}},
      {"REG_BINARY", 3, {0x00, 0x1F, 0xA0}, 0, "", {0x00, 0x1F, 0xA0}},
      {"REG_NONE as bytes", 0, {0xFF}, 0, "", {0xFF}},
  };
  // REG_SZ stops at the first NUL and drops an odd last byte. REG_MULTI_SZ joins its strings with
  // U+0017. A short DWORD takes zero high bytes. A QWORD with its top bit set comes back negative.
  for (const RCase& c : cases) {
    SCOPED_TRACE(c.what);
    RRegOperation op;
    // Stale values in all three fields show that SetRegValueData resets the fields a type does not
    // use.
    op.StringValue = "stale";
    op.IntegerValue = 99;
    op.BinaryValue = {9};
    // In every case one of IntegerValue, StringValue or BinaryValue is filled, and the others end
    // as 0, "" or empty.
    SetRegValueData(c.type, c.bytes, &op);
    EXPECT_EQ(op.IntegerValue, c.integer);
    EXPECT_EQ(op.StringValue, c.text);
    EXPECT_EQ(op.BinaryValue, c.binary);
  }
}

// Success and informational codes give 0, and the listed failures map to their Win32 codes. The
// unlisted failure and warning here both give 31.
TEST(EtwRegistryTracker, NtStatusToWin32Codes) {
  struct RCase {
    uint32_t nt;
    int32_t win32;
  } cases[] = {
      {0x00000000u, 0},    {0x40000000u, 0},  // success, informational
      {0xC0000022u, 5},    {0xC0000034u, 2},   {0xC000017Cu, 1018},
      {0xC000009Au, 1450}, {0x80000005u, 234}, {0xC0000001u, 31},  // unknown failure
      {0x80000001u, 31},
  };
  for (const RCase& c : cases) {
    EXPECT_EQ(RegStatusFromNtStatus(c.nt), c.win32) << std::hex << c.nt;
  }
}

TEST(EtwRegistryTracker, SplitsNamesIntoTheRootsUserModeOpens) {
  struct RCase {
    std::string name;
    TRegRoot root;
    std::string sub;
  } cases[] = {
      {kRun, TRegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {"\\registry\\user\\S-1-5-18\\Software", TRegRoot::Users, "S-1-5-18\\Software"},
      {"\\REGISTRY\\MACHINE", TRegRoot::LocalMachine, ""},
      {"\\REGISTRY\\MACHINEX\\a", TRegRoot::None, ""},
      {"\\REGISTRY\\A\\{app-hive}\\x", TRegRoot::None, ""},
      {"SOFTWARE\\x", TRegRoot::None, ""},
  };
  for (const RCase& c : cases) {
    // The root match ignores case, and a root must end at a separator or at the end of the name.
    // MACHINE and USER are the roots; any other name gives None and an empty SubKey.
    const RRegKeyPath p = SplitRegistryPath(c.name);
    EXPECT_EQ(p.Root, c.root) << c.name;
    EXPECT_EQ(p.SubKey, c.sub) << c.name;
  }
}

}  // namespace
