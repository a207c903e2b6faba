// The three ETW decoders against the layouts the providers publish in their instrumentation
// manifests, build by build. Each row is a layout as facts (the fields in order, with their types;
// the builds whose manifest gives the version that layout): a payload is built from the row with
// a distinct value in every field, decoded at both pointer sizes, and every field the decoder
// takes must come back as built. A decoder that skips a field of the wrong width, or reads a
// version's fields from another version's places, gets a later field wrong.
//
// Builds: Windows 7 (7600), Windows 10 1507 (10240), 20H1 insider (18990). The 1803 (17134)
// manifests and the Windows 10 Kernel-Registry ones could not be read here; no row claims them
// (filter/windows/README.md).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filter/windows/etw_file_decode.h"
#include "filter/windows/etw_process_decode.h"
#include "filter/windows/etw_registry_decode.h"

namespace {

enum TType {
  kPointer,  // win:Pointer: the event's pointer size
  kU16,
  kU32,
  kU64,    // win:UInt64, win:FILETIME
  kWide,   // win:UnicodeString: NUL-terminated UTF-16LE
  kAnsi,   // win:AnsiString: NUL-terminated bytes
  kSid,    // win:SID
  kBytes,  // win:Binary, its length the U16 field just before it
};

struct RField {
  const char* name;
  TType type;
};

enum TBuild : unsigned { kWin7 = 1, kWin10_10240 = 2, kWin10_18990 = 8 };

struct RLayout {
  const char* provider;  // "Process", "File", "Registry"
  uint16_t id;
  uint8_t version;
  unsigned builds;  // TBuild bits: the manifests that publish this layout for this version
  std::vector<RField> fields;
};

// Field lists shared by several events (the manifests' templates).
const std::vector<RField> kProcessStartV0 = {{"ProcessID", kU32},
                                             {"CreateTime", kU64},
                                             {"ParentProcessID", kU32},
                                             {"SessionID", kU32},
                                             {"ImageName", kWide}};
const std::vector<RField> kProcessStartV1 = {{"ProcessID", kU32},      {"CreateTime", kU64},
                                             {"ParentProcessID", kU32}, {"SessionID", kU32},
                                             {"Flags", kU32},           {"ImageName", kWide}};
const std::vector<RField> kProcessStartV2 = {
    {"ProcessID", kU32},     {"CreateTime", kU64},      {"ParentProcessID", kU32},
    {"SessionID", kU32},     {"Flags", kU32},           {"ImageName", kWide},
    {"ImageChecksum", kU32}, {"TimeDateStamp", kU32},   {"PackageFullName", kWide},
    {"PackageRelativeAppId", kWide}};
const std::vector<RField> kProcessStartV3 = {
    {"ProcessID", kU32},
    {"ProcessSequenceNumber", kU64},
    {"CreateTime", kU64},
    {"ParentProcessID", kU32},
    {"ParentProcessSequenceNumber", kU64},
    {"SessionID", kU32},
    {"Flags", kU32},
    {"ProcessTokenElevationType", kU32},
    {"ProcessTokenIsElevated", kU32},
    {"MandatoryLabel", kSid},
    {"ImageName", kWide},
    {"ImageChecksum", kU32},
    {"TimeDateStamp", kU32},
    {"PackageFullName", kWide},
    {"PackageRelativeAppId", kWide}};
const std::vector<RField> kProcessStopV0 = {
    {"ProcessID", kU32},   {"CreateTime", kU64},         {"ExitTime", kU64},
    {"ExitCode", kU32},    {"TokenElevationType", kU32}, {"HandleCount", kU32},
    {"CommitCharge", kU64}, {"CommitPeak", kU64},        {"ImageName", kAnsi}};
const std::vector<RField> kProcessStopV1 = {
    {"ProcessID", kU32},          {"CreateTime", kU64},          {"ExitTime", kU64},
    {"ExitCode", kU32},           {"TokenElevationType", kU32},  {"HandleCount", kU32},
    {"CommitCharge", kU64},       {"CommitPeak", kU64},          {"CPUCycleCount", kU64},
    {"ReadOperationCount", kU32}, {"WriteOperationCount", kU32}, {"ReadTransferKiloBytes", kU32},
    {"WriteTransferKiloBytes", kU32}, {"HardFaultCount", kU32},  {"ImageName", kAnsi}};
const std::vector<RField> kProcessStopV2 = {
    {"ProcessID", kU32},           {"ProcessSequenceNumber", kU64}, {"CreateTime", kU64},
    {"ExitTime", kU64},            {"ExitCode", kU32},              {"TokenElevationType", kU32},
    {"HandleCount", kU32},         {"CommitCharge", kU64},          {"CommitPeak", kU64},
    {"CPUCycleCount", kU64},       {"ReadOperationCount", kU32},    {"WriteOperationCount", kU32},
    {"ReadTransferKiloBytes", kU32}, {"WriteTransferKiloBytes", kU32}, {"HardFaultCount", kU32},
    {"ImageName", kAnsi}};

const std::vector<RField> kNameCreate = {{"FileKey", kPointer}, {"FileName", kWide}};
const std::vector<RField> kCreateV0 = {{"Irp", kPointer},          {"ThreadId", kPointer},
                                       {"FileObject", kPointer},   {"CreateOptions", kU32},
                                       {"CreateAttributes", kU32}, {"ShareAccess", kU32},
                                       {"FileName", kWide}};
const std::vector<RField> kCreateV1 = {{"Irp", kPointer},          {"FileObject", kPointer},
                                       {"IssuingThreadId", kU32},  {"CreateOptions", kU32},
                                       {"CreateAttributes", kU32}, {"ShareAccess", kU32},
                                       {"FileName", kWide}};
const std::vector<RField> kReadV0 = {{"ByteOffset", kU64},    {"Irp", kPointer},
                                     {"ThreadId", kPointer},  {"FileObject", kPointer},
                                     {"FileKey", kPointer},   {"IOSize", kU32},
                                     {"IOFlags", kU32}};
const std::vector<RField> kReadV1 = {{"ByteOffset", kU64},      {"Irp", kPointer},
                                     {"FileObject", kPointer},  {"FileKey", kPointer},
                                     {"IssuingThreadId", kU32}, {"IOSize", kU32},
                                     {"IOFlags", kU32},         {"ExtraFlags", kU32}};
const std::vector<RField> kDeletePathV0 = {{"Irp", kPointer},        {"ThreadId", kPointer},
                                           {"FileObject", kPointer}, {"FileKey", kPointer},
                                           {"ExtraInformation", kPointer}, {"InfoClass", kU32},
                                           {"FilePath", kWide}};
const std::vector<RField> kDeletePathV1 = {{"Irp", kPointer},        {"FileObject", kPointer},
                                           {"FileKey", kPointer},    {"ExtraInformation", kPointer},
                                           {"IssuingThreadId", kU32}, {"InfoClass", kU32},
                                           {"FilePath", kWide}};
const std::vector<RField> kOperationEnd = {
    {"Irp", kPointer}, {"ExtraInformation", kPointer}, {"Status", kU32}};

const std::vector<RField> kCreateKey = {{"BaseObject", kPointer}, {"KeyObject", kPointer},
                                        {"Status", kU32},         {"Disposition", kU32},
                                        {"BaseName", kWide},      {"RelativeName", kWide}};
const std::vector<RField> kSetValueKey = {
    {"KeyObject", kPointer},       {"Status", kU32},         {"Type", kU32},
    {"DataSize", kU32},            {"KeyName", kWide},       {"ValueName", kWide},
    {"CapturedDataSize", kU16},    {"CapturedData", kBytes}, {"PreviousDataType", kU32},
    {"PreviousDataSize", kU32},    {"PreviousDataCapturedSize", kU16},
    {"PreviousData", kBytes}};
const std::vector<RField> kDeleteValueKey = {
    {"KeyObject", kPointer}, {"Status", kU32}, {"KeyName", kWide}, {"ValueName", kWide}};
const std::vector<RField> kDeleteKey = {{"KeyObject", kPointer}, {"Status", kU32}, {"KeyName", kWide}};

constexpr unsigned kWin10 = kWin10_10240 | kWin10_18990;
constexpr unsigned kAllRead = kWin7 | kWin10;

// Every version of every decoded event, as the manifests publish them.
const RLayout kLayouts[] = {
    {"Process", 1, 0, kAllRead, kProcessStartV0},
    {"Process", 1, 1, kWin10, kProcessStartV1},
    {"Process", 1, 2, kWin10, kProcessStartV2},
    {"Process", 1, 3, kWin10_18990, kProcessStartV3},  // template ProcessRundownArgs_V1
    {"Process", 2, 0, kAllRead, kProcessStopV0},
    {"Process", 2, 1, kAllRead, kProcessStopV1},
    {"Process", 2, 2, kWin10_18990, kProcessStopV2},

    {"File", 10, 0, kAllRead, kNameCreate},
    {"File", 11, 0, kAllRead, kNameCreate},
    {"File", 12, 0, kAllRead, kCreateV0},
    {"File", 12, 1, kWin10, kCreateV1},
    {"File", 15, 0, kAllRead, kReadV0},
    {"File", 15, 1, kWin10, kReadV1},
    {"File", 16, 0, kAllRead, kReadV0},
    {"File", 16, 1, kWin10, kReadV1},
    {"File", 24, 0, kAllRead, kOperationEnd},
    {"File", 26, 0, kAllRead, kDeletePathV0},
    {"File", 26, 1, kWin10, kDeletePathV1},

    // Kernel-Registry: only the Windows 7 manifest could be read; the OSSEM data dictionary of a
    // Windows 10 build gives the same SetValueKey version 0 field for field.
    {"Registry", 1, 0, kWin7, kCreateKey},
    {"Registry", 2, 0, kWin7, kCreateKey},
    {"Registry", 5, 0, kWin7, kSetValueKey},
    {"Registry", 6, 0, kWin7, kDeleteValueKey},
    {"Registry", 13, 0, kWin7, kDeleteKey},
};

// What the row's payload holds, field by field, as text: numbers in decimal, strings as UTF-8,
// bytes in hex.
using TValues = std::map<std::string, std::string>;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

struct RBuilt {
  std::vector<uint8_t> bytes;
  TValues values;
};

void Le(std::vector<uint8_t>* b, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A payload with a distinct value in every field: field i holds a number no other field holds,
// with every byte set (so a read one byte off, or of the wrong width, shows).
RBuilt Build(const RLayout& row, unsigned ps) {
  RBuilt out;
  uint16_t last_u16 = 0;
  for (size_t i = 0; i < row.fields.size(); ++i) {
    const RField& f = row.fields[i];
    const uint64_t n = 0x0102030405060708ull + 0x1111111111111111ull * (i + 1);
    std::string text;
    switch (f.type) {
      case kPointer: {
        const uint64_t v = ps == 8 ? (0xFFFF000000000000ull | n) : (0x80000000u | (n & 0x7FFFFFFF));
        Le(&out.bytes, v, ps);
        text = std::to_string(v);
        break;
      }
      case kU16:
        // A length of the bytes after it: small, and different for the two binary fields.
        last_u16 = static_cast<uint16_t>(3 + i % 5);
        Le(&out.bytes, last_u16, 2);
        text = std::to_string(last_u16);
        break;
      case kU32: {
        const uint32_t v = static_cast<uint32_t>(n >> 8);
        Le(&out.bytes, v, 4);
        text = std::to_string(v);
        break;
      }
      case kU64:
        Le(&out.bytes, n, 8);
        text = std::to_string(n);
        break;
      case kWide: {
        // A name with a character outside ASCII, as UTF-16LE.
        const std::string ascii = std::string("\\Device\\f") + f.name + std::to_string(i);
        for (char c : ascii) Le(&out.bytes, static_cast<unsigned char>(c), 2);
        Le(&out.bytes, 0x00E9, 2);  // é
        Le(&out.bytes, 0, 2);
        text = ascii + "\xC3\xA9";
        break;
      }
      case kAnsi:
        text = std::string("image") + std::to_string(i) + ".exe";
        for (char c : text) out.bytes.push_back(static_cast<uint8_t>(c));
        out.bytes.push_back(0);
        break;
      case kSid: {
        const std::vector<uint8_t> sid = {1, 1, 0, 0, 0, 0, 0, 16, 0x00, 0x30, 0, 0};  // S-1-16-12288
        out.bytes.insert(out.bytes.end(), sid.begin(), sid.end());
        text = Hex(sid);
        break;
      }
      case kBytes: {
        std::vector<uint8_t> v;
        for (uint16_t k = 0; k < last_u16; ++k) v.push_back(static_cast<uint8_t>(0xA0 + i + k));
        out.bytes.insert(out.bytes.end(), v.begin(), v.end());
        text = Hex(v);
        break;
      }
    }
    out.values[f.name] = text;
  }
  return out;
}

// The fields each decoder gives back, by the manifests' names; nullopt when it refuses.
std::optional<TValues> Decode(const RLayout& row, const std::vector<uint8_t>& p, unsigned ps) {
  const std::string provider = row.provider;
  TValues got;
  if (provider == "Process" && row.id == 1) {
    auto e = DecodeEtwProcessStart(row.version, p.data(), p.size(), ps);
    if (!e || !e->LayoutKnown) return std::nullopt;
    got = {{"ProcessID", std::to_string(e->ProcessId)},
           {"ParentProcessID", std::to_string(e->ParentProcessId)},
           {"SessionID", std::to_string(e->SessionId)},
           {"ImageName", e->ImageName}};
  } else if (provider == "Process") {
    auto e = DecodeEtwProcessStop(row.version, p.data(), p.size(), ps);
    if (!e || !e->LayoutKnown) return std::nullopt;
    got = {{"ProcessID", std::to_string(e->ProcessId)},
           {"ExitCode", std::to_string(e->ExitCode)},
           {"ImageName", e->ImageName}};
  } else if (provider == "File") {
    auto e = DecodeEtwFileEvent(row.id, row.version, p.data(), p.size(), ps);
    if (!e) return std::nullopt;
    got = {{"FileObject", std::to_string(e->FileObject)},
           {"FileKey", std::to_string(e->FileKey)},
           {"ByteOffset", std::to_string(e->ByteOffset)},
           {"IOSize", std::to_string(e->IOSize)},
           {"IOFlags", std::to_string(e->IOFlags)},
           {"CreateOptions", std::to_string(e->CreateOptions)},
           {"CreateAttributes", std::to_string(e->CreateAttributes)},
           {"ShareAccess", std::to_string(e->ShareAccess)},
           {"InfoClass", std::to_string(e->InfoClass)},
           {"Status", std::to_string(e->Status)},
           {"FileName", e->FileName},
           {"FilePath", e->FileName}};
    // Irp is taken where an operation is paired with its end.
    if (row.id == 12 || row.id == 24 || row.id == 26) got["Irp"] = std::to_string(e->Irp);
  } else {
    auto e = DecodeEtwRegEvent(row.id, row.version, p.data(), p.size(), ps);
    if (!e) return std::nullopt;
    got = {{"BaseObject", std::to_string(e->BaseObject)},
           {"KeyObject", std::to_string(e->KeyObject)},
           {"Status", std::to_string(e->Status)},
           {"Disposition", std::to_string(e->Disposition)},
           {"Type", std::to_string(e->Type)},
           {"DataSize", std::to_string(e->DataSize)},
           {"BaseName", e->BaseName},
           {"RelativeName", e->RelativeName},
           {"KeyName", e->KeyName},
           {"ValueName", e->ValueName},
           {"CapturedData", Hex(e->CapturedData)}};
  }
  return got;
}

std::string RowName(const RLayout& row, unsigned ps) {
  return std::string(row.provider) + " event " + std::to_string(row.id) + " v" +
         std::to_string(row.version) + ", pointer size " + std::to_string(ps);
}

TEST(EtwManifestLayouts, EveryPublishedLayoutDecodesFieldForField) {
  for (const RLayout& row : kLayouts) {
    for (unsigned ps : {8u, 4u}) {
      SCOPED_TRACE(RowName(row, ps));
      const RBuilt built = Build(row, ps);
      const std::optional<TValues> got = Decode(row, built.bytes, ps);
      ASSERT_TRUE(got.has_value()) << "refused a payload of its own manifest's layout";
      int compared = 0;
      for (const RField& f : row.fields) {
        auto it = got->find(f.name);
        if (it == got->end()) continue;  // a field the decoder skips
        ++compared;
        EXPECT_EQ(it->second, built.values.at(f.name)) << "field " << f.name;
      }
      // The fields the decoder takes whatever the row: a row that compared none tested nothing.
      EXPECT_GE(compared, 2);
    }
  }
}

// A payload that ends before the last field a decoder takes is malformed: every such cut is
// refused (never read past). The one shorter layout taken on purpose: SetValueKey ending right
// after ValueName, without its capture block.
TEST(EtwManifestLayouts, APayloadShortOfTheLastTakenFieldIsRefused) {
  for (const RLayout& row : kLayouts) {
    for (unsigned ps : {8u, 4u}) {
      SCOPED_TRACE(RowName(row, ps));
      const RBuilt built = Build(row, ps);
      const std::optional<TValues> got = Decode(row, built.bytes, ps);
      ASSERT_TRUE(got.has_value());
      RLayout head = row;  // the fields up to the last one the decoder takes
      while (!head.fields.empty() && !got->count(head.fields.back().name)) head.fields.pop_back();
      ASSERT_FALSE(head.fields.empty());
      const size_t needed = Build(head, ps).bytes.size();
      size_t without_capture = 0;
      if (row.provider == std::string("Registry") && row.id == 5) {
        RLayout names = row;
        names.fields.resize(6);  // ... KeyName, ValueName
        without_capture = Build(names, ps).bytes.size();
      }
      for (size_t cut = 0; cut < needed; ++cut) {
        const std::vector<uint8_t> part(built.bytes.begin(), built.bytes.begin() + cut);
        if (cut == without_capture && without_capture != 0) {
          EXPECT_TRUE(Decode(row, part, ps).has_value()) << "no capture block at all";
          continue;
        }
        EXPECT_FALSE(Decode(row, part, ps).has_value()) << "cut at " << cut << " of " << needed;
      }
    }
  }
}

}  // namespace
