// The Kernel-Registry payload decoder: every taken event and version, for both pointer sizes,
// built byte by byte as the kernel lays it out, and the malformed payloads it must refuse without
// reading past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter/windows/etw_registry_decode.h"

namespace {

// A payload, little endian and packed, as the provider writes it.
struct TPayload {
  // The pointer size is fixed per payload. Ptr writes that many bytes, so one builder makes both
  // the 4- and 8-byte layouts.
  explicit TPayload(unsigned pointer_size) : ps(pointer_size) {}
  unsigned ps;
  std::vector<uint8_t> b;

  TPayload& U16(uint16_t v) { return Le(v, 2); }
  TPayload& U32(uint32_t v) { return Le(v, 4); }
  // Only the low ps bytes are written, which is why Base and Object return 32-bit values for
  // pointer size 4.
  TPayload& Ptr(uint64_t v) { return Le(v, ps); }
  // Always terminated, unlike the process test's builder; an empty string is just two NUL bytes.
  TPayload& Wide(const std::u16string& s) {
    for (char16_t c : s) Le(c, 2);
    return Le(0, 2);
  }
  // Raw bytes are appended as given, with no length prefix.
  TPayload& Bytes(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  TPayload& Le(uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// Pointers whose every byte differs, so a field read one slot off shows.
uint64_t Base(unsigned ps) { return ps == 8 ? 0xFFFFC00111111111ull : 0x81111111u; }
// Differs from Base in every byte, so swapped pointer fields are caught.
uint64_t Object(unsigned ps) { return ps == 8 ? 0xFFFFC00122222222ull : 0x82222222u; }

// The relative name under \REGISTRY\MACHINE. kRunUtf8 is the same ASCII text.
const std::u16string kRun = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kRunUtf8 = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// The base name for CreateKey and CloseKey. The v1 SetValueKey case joins it with kRun to make a
// full KeyName.
const std::u16string kMachine = u"\\REGISTRY\\MACHINE";
// "C:\evil.exe" as REG_SZ data: UTF-16LE with its terminator, 24 bytes.
const std::vector<uint8_t> kEvil = {'C', 0, ':', 0, '\\', 0, 'e', 0, 'v', 0, 'i', 0,
                                    'l', 0, '.', 0, 'e',  0, 'x', 0, 'e', 0, 0,   0};

// Writes the key object, a 32-bit zero, type 1, data size 24 (kEvil's length), the key name, then
// a value name ending in U+00E9 to check the UTF-8 conversion.
TPayload SetValue(unsigned ps, const std::u16string& key_name) {
  TPayload p(ps);
  p.Ptr(Object(ps)).U32(0).U32(1).U32(24).Wide(key_name).Wide(u"Updater\u00e9");
  return p;
}

// The capture block: `captured` bytes of kEvil, then a previous value of 4 captured bytes.
TPayload& Capture(TPayload& p, size_t captured) {
  // Writes the capture length as 16 bits, then that many bytes of kEvil, so captured must not
  // exceed 24.
  p.U16(static_cast<uint16_t>(captured));
  p.Bytes(std::vector<uint8_t>(kEvil.begin(), kEvil.begin() + captured));
  // The previous-value block is two 32-bit fields, a 16-bit length and exactly that many bytes.
  // The decoder must account for all of them.
  return p.U32(4).U32(4).U16(4).Bytes({1, 2, 3, 4});
}

// One event and version: build makes the payload for a pointer size, and check asserts the decoded
// fields.
struct RCase {
  const char* what;
  uint16_t id;
  uint8_t version;
  std::function<TPayload(unsigned ps)> build;
  std::function<void(const REtwRegEvent& ev, unsigned ps)> check;
};

const RCase kCases[] = {
    {"CreateKey v0", 1, 0,
     [](unsigned ps) {
       TPayload p(ps);
       // CreateKey layout: base pointer, key pointer, status, disposition, base name, relative
       // name.
       p.Ptr(Base(ps)).Ptr(Object(ps)).U32(0).U32(1).Wide(kMachine).Wide(kRun);
       return p;
     },
     [](const REtwRegEvent& ev, unsigned ps) {
       EXPECT_EQ(ev.Kind, TEtwRegEventKind::CreateKey);
       EXPECT_EQ(ev.BaseObject, Base(ps));
       EXPECT_EQ(ev.KeyObject, Object(ps));
       EXPECT_EQ(ev.Status, 0u);
       EXPECT_EQ(ev.Disposition, 1u);
       EXPECT_EQ(ev.BaseName, "\\REGISTRY\\MACHINE");
       EXPECT_EQ(ev.RelativeName, kRunUtf8);
     }},
    {"OpenKey v1, failed, no base name", 2, 1,
     [](unsigned ps) {
       TPayload p(ps);
       // A failing status with an empty base name still decodes, with only the relative name
       // given.
       p.Ptr(Base(ps)).Ptr(Object(ps)).U32(0xC0000034u).U32(0).Wide(u"").Wide(kRun);
       return p;
     },
     [](const REtwRegEvent& ev, unsigned ps) {
       EXPECT_EQ(ev.Kind, TEtwRegEventKind::OpenKey);
       EXPECT_EQ(ev.BaseObject, Base(ps));
       EXPECT_EQ(ev.KeyObject, Object(ps));
       EXPECT_EQ(ev.Status, 0xC0000034u);
       EXPECT_EQ(ev.BaseName, "");
       EXPECT_EQ(ev.RelativeName, kRunUtf8);
     }},
    {"SetValueKey ending after ValueName: no capture", 5, 0,
     [](unsigned ps) { return SetValue(ps, u""); },
     [](const REtwRegEvent& ev, unsigned ps) {
       EXPECT_EQ(ev.Kind, TEtwRegEventKind::SetValueKey);
       EXPECT_EQ(ev.KeyObject, Object(ps));
       EXPECT_EQ(ev.Type, 1u);
       EXPECT_EQ(ev.DataSize, 24u);
       EXPECT_EQ(ev.KeyName, "");
       EXPECT_EQ(ev.ValueName, "Updater\xC3\xA9");
       EXPECT_FALSE(ev.Captured);
       EXPECT_TRUE(ev.CapturedData.empty());
     }},
    {"SetValueKey v0 with the whole value (every manifest's layout)", 5, 0,
     [](unsigned ps) {
       TPayload p = SetValue(ps, u"");
       // All 24 bytes are captured, matching DataSize, so Captured is true.
       return Capture(p, kEvil.size());
     },
     [](const REtwRegEvent& ev, unsigned) {
       EXPECT_EQ(ev.Type, 1u);
       EXPECT_EQ(ev.DataSize, 24u);
       EXPECT_TRUE(ev.Captured);
       EXPECT_EQ(ev.CapturedData, kEvil);
     }},
    {"SetValueKey v1 with the whole value", 5, 1,
     [](unsigned ps) {
       // Version 1 carries a full key name in KeyName.
       TPayload p = SetValue(ps, kMachine + u"\\" + kRun);
       return Capture(p, kEvil.size());
     },
     [](const REtwRegEvent& ev, unsigned) {
       EXPECT_EQ(ev.KeyName, "\\REGISTRY\\MACHINE\\" + kRunUtf8);
       EXPECT_EQ(ev.ValueName, "Updater\xC3\xA9");
       EXPECT_TRUE(ev.Captured);
       EXPECT_EQ(ev.CapturedData, kEvil);
     }},
    {"SetValueKey v1 with a capped capture", 5, 1,
     [](unsigned ps) {
       TPayload p = SetValue(ps, u"");
       // With 10 of 24 bytes captured, Captured is false yet CapturedData keeps the 10 bytes.
       return Capture(p, 10);
     },
     [](const REtwRegEvent& ev, unsigned) {
       EXPECT_FALSE(ev.Captured);
       EXPECT_EQ(ev.CapturedData, std::vector<uint8_t>(kEvil.begin(), kEvil.begin() + 10));
     }},
    {"SetValueKey of a newer version: the newest known layout", 5, 2,
     [](unsigned ps) {
       TPayload p = SetValue(ps, u"");
       return Capture(p, kEvil.size()).U32(0xABCD);  // a field appended later
     },
     [](const REtwRegEvent& ev, unsigned) {
       // Version 2 decodes with the v1 layout, and the appended field is ignored.
       EXPECT_TRUE(ev.Captured);
       EXPECT_EQ(ev.CapturedData, kEvil);
     }},
    {"DeleteValueKey v0", 6, 0,
     [](unsigned ps) {
       TPayload p(ps);
       // DeleteValueKey layout: key pointer, status, key name, value name.
       p.Ptr(Object(ps)).U32(0xC0000022u).Wide(u"").Wide(u"Updater");
       return p;
     },
     [](const REtwRegEvent& ev, unsigned ps) {
       EXPECT_EQ(ev.Kind, TEtwRegEventKind::DeleteValueKey);
       EXPECT_EQ(ev.KeyObject, Object(ps));
       EXPECT_EQ(ev.Status, 0xC0000022u);
       EXPECT_EQ(ev.KeyName, "");
       EXPECT_EQ(ev.ValueName, "Updater");
     }},
    {"CloseKey v0", 13, 0,
     [](unsigned ps) {
       TPayload p(ps);
       // CloseKey layout: key pointer, status, key name.
       p.Ptr(Object(ps)).U32(0).Wide(kMachine);
       return p;
     },
     [](const REtwRegEvent& ev, unsigned ps) {
       EXPECT_EQ(ev.Kind, TEtwRegEventKind::CloseKey);
       EXPECT_EQ(ev.KeyObject, Object(ps));
       EXPECT_EQ(ev.KeyName, "\\REGISTRY\\MACHINE");
     }},
};

TEST(EtwRegistryDecode, EveryEventAndVersionForBothPointerSizes) {
  for (const RCase& c : kCases) {
    // Each case runs with 8- and 4-byte pointers, which shifts every later field by 4 bytes per
    // pointer.
    for (unsigned ps : {8u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", pointer size " + std::to_string(ps));
      const TPayload p = c.build(ps);
      // A copy of exactly the payload's size, so a read past it shows under a memory checker.
      auto copy = std::make_unique<uint8_t[]>(p.b.size());
      std::copy(p.b.begin(), p.b.end(), copy.get());
      // The decoder takes the event id, version, data, size and pointer size.
      std::optional<REtwRegEvent> ev =
          DecodeEtwRegEvent(c.id, c.version, copy.get(), p.b.size(), ps);
      ASSERT_TRUE(ev.has_value());
      c.check(*ev, ps);
    }
  }
}

// Every cut short of the layout fails, except one: a SetValueKey cut right after ValueName is the
// layout without the capture block, taken by its length.
TEST(EtwRegistryDecode, EveryTruncationIsRefused) {
  for (const RCase& c : kCases) {
    for (unsigned ps : {8u, 4u}) {
      const TPayload p = c.build(ps);
      const std::optional<REtwRegEvent> whole =
          DecodeEtwRegEvent(c.id, c.version, p.b.data(), p.b.size(), ps);
      // The uncut payload must decode, or its cuts would show nothing.
      ASSERT_TRUE(whole.has_value()) << c.what;
      // The appended field of the newer version is not part of the layout.
      const size_t needed = c.version == 2 ? p.b.size() - 4 : p.b.size();
      int without_capture = 0;
      // Tries every strictly shorter prefix of the layout.
      for (size_t cut = 0; cut < needed; ++cut) {
        // One spare byte keeps the zero-length cut a real block, while the decoder is told only
        // cut.
        auto copy = std::make_unique<uint8_t[]>(cut + 1);
        std::copy(p.b.begin(), p.b.begin() + cut, copy.get());
        std::optional<REtwRegEvent> ev = DecodeEtwRegEvent(c.id, c.version, copy.get(), cut, ps);
        // A SetValueKey prefix that decodes must be the no-capture layout, with the same value
        // name and nothing captured.
        if (ev && c.id == 5) {
          ++without_capture;
          EXPECT_EQ(ev->ValueName, whole->ValueName) << c.what << ", cut at " << cut;
          EXPECT_FALSE(ev->Captured);
          EXPECT_TRUE(ev->CapturedData.empty());
          continue;
        }
        EXPECT_FALSE(ev.has_value())
            << c.what << ", pointer size " << ps << ", cut at " << cut << " of " << needed;
      }
      // At most one cut, the one ending at ValueName's NUL, may decode this way.
      EXPECT_LE(without_capture, 1) << c.what;
    }
  }
}

TEST(EtwRegistryDecode, CaptureSizesPastTheEndAreRefused) {
  for (unsigned ps : {8u, 4u}) {
    // A capture length of 0xFFFF with only 24 bytes after it.
    TPayload claims_more = SetValue(ps, u"");
    claims_more.U16(0xFFFF).Bytes(kEvil).U32(4).U32(4).U16(0);
    EXPECT_FALSE(DecodeEtwRegEvent(5, 1, claims_more.b.data(), claims_more.b.size(), ps))
        << "pointer size " << ps;
    // No capture, then a previous value whose length field says 8 while only 4 bytes follow.
    TPayload previous_too_long = SetValue(ps, u"");
    previous_too_long.U16(0).U32(4).U32(4).U16(8).Bytes({1, 2, 3, 4});
    EXPECT_FALSE(
        DecodeEtwRegEvent(5, 1, previous_too_long.b.data(), previous_too_long.b.size(), ps))
        << "pointer size " << ps;
  }
}

TEST(EtwRegistryDecode, OtherIdsPointerSizesAndNoDataAreRefused) {
  // std::end(kCases)[-1] is the last case, CloseKey v0, built here with 8-byte pointers, so the
  // payload is valid for id 13.
  const TPayload close = std::end(kCases)[-1].build(8);
  struct RBad {
    uint16_t id;
    unsigned ps;
    const void* data;
    size_t size;
  } bad[] = {
      {3, 8, close.b.data(), close.b.size()},   // DeleteKey: not taken
      {7, 8, close.b.data(), close.b.size()},   // QueryValueKey
      {13, 2, close.b.data(), close.b.size()},  // no such pointer size
      {13, 8, nullptr, 64},                     // a record without user data
  };
  // Every entry uses version 0. The refusals come from the id, the pointer size or null data, not
  // the payload.
  for (const RBad& b : bad) {
    EXPECT_FALSE(DecodeEtwRegEvent(b.id, 0, b.data, b.size, b.ps).has_value())
        << "id " << b.id << ", pointer size " << b.ps;
  }
  // The five ids that have decoding cases are known. The other ids listed, including the
  // neighbours 4, 12 and 14, are not.
  for (uint16_t id : {1, 2, 5, 6, 13}) EXPECT_TRUE(EtwRegEventIdKnown(id)) << id;
  for (uint16_t id : {0, 3, 4, 7, 12, 14}) EXPECT_FALSE(EtwRegEventIdKnown(id)) << id;
}

}  // namespace
