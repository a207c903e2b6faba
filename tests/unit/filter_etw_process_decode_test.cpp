// The Kernel-Process payload decoder: every supported version, built byte by byte as the kernel
// lays it out, and the malformed payloads a decoder must refuse without reading past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter/windows/etw_process_decode.h"

namespace {

// A payload, little endian and packed, as the provider writes it.
struct TPayload {
  // Bytes sit in the order the builder calls appended them. Every method appends at the end, so a
  // call chain reads as the field layout.
  std::vector<unsigned char> b;

  // Fixed-width fields go through Le, so U32(4242) writes 92 10 00 00.
  TPayload& U32(uint32_t v) { return Le(v, 4); }
  TPayload& U64(uint64_t v) { return Le(v, 8); }
  // UTF-16LE code units, then the terminating NUL unless `terminated` is false.
  TPayload& Wide(const std::u16string& s, bool terminated = true) {
    // Each UTF-16 code unit becomes two bytes, low byte first, with no check. A lone surrogate
    // such as 0xD800 therefore reaches the decoder unchanged.
    for (char16_t c : s) Le(c, 2);
    if (terminated) Le(0, 2);
    return *this;
  }
  // Bytes are copied without conversion, so a character above ASCII lands as one byte: 0xE9 stays
  // 0xE9.
  TPayload& Narrow(const std::string& s, bool terminated = true) {
    for (char c : s) b.push_back(static_cast<unsigned char>(c));
    if (terminated) b.push_back(0);
    return *this;
  }
  // Writes the revision, the sub-authority count, a six-byte authority whose only nonzero byte is
  // the last, then each sub-authority as four little-endian bytes. Sid(1, {12288}) gives 12 bytes:
  // 01 01 00 00 00 00 00 10 00 30 00 00. The count byte is subs.size() cut to 8 bits.
  TPayload& Sid(uint8_t revision, std::vector<uint32_t> subs, uint8_t authority = 16) {
    b.push_back(revision);
    b.push_back(static_cast<unsigned char>(subs.size()));
    for (int i = 0; i < 5; ++i) b.push_back(0);
    b.push_back(authority);
    for (uint32_t s : subs) Le(s, 4);
    return *this;
  }
  // Writes the low n bytes of v, least significant first, and drops any higher bytes: Le(0x1234,
  // 1) gives only 34.
  TPayload& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
};

// The path is pure ASCII, so its expected UTF-8 is the same characters byte for byte.
const std::u16string kImage = u"\\Device\\HarddiskVolume3\\Windows\\System32\\notepad.exe";
const std::string kImageUtf8 = "\\Device\\HarddiskVolume3\\Windows\\System32\\notepad.exe";
const uint64_t kTime = 0x01DB2C3D4E5F6071ull;  // a FILETIME: its bytes must not leak into ids

// Version 0 holds the process id, create time, parent id and session id, then the image at offset
// 20 (4 + 8 + 4 + 4).
TPayload StartV0(const std::u16string& image = kImage) {
  return TPayload().U32(4242).U64(kTime).U32(4000).U32(1).Wide(image);
}
TPayload StartV1() {
  // Version 1 adds one 32-bit field before the image, which moves the image to offset 24.
  return TPayload().U32(4242).U64(kTime).U32(4000).U32(1).U32(0x1).Wide(kImage);
}
TPayload StartV2() {
  // Version 2 only appends after the image (two 32-bit fields and two strings), so the image
  // offset stays at 24.
  return StartV1().U32(0xABCD).U32(0x5E5E5E5E).Wide(u"Pkg_1.0_x64__abc").Wide(u"App");
}
// The nine fixed fields take 48 bytes and the SID takes 8 plus 4 per sub-authority. The image
// therefore starts at 60 for the default label and moves with label_subs, so a decoder must size
// the SID to find it.
TPayload StartV3(std::vector<uint32_t> label_subs = {12288}) {
  return TPayload()
      .U32(4242)
      .U64(77)     // ProcessSequenceNumber
      .U64(kTime)  // CreateTime
      .U32(4000)
      .U64(76)  // ParentProcessSequenceNumber
      .U32(1)
      .U32(0)  // Flags
      .U32(3)  // ProcessTokenElevationType
      .U32(1)  // ProcessTokenIsElevated
      .Sid(1, label_subs)
      .Wide(kImage)
      .U32(0xABCD)
      .U32(0x5E5E5E5E)
      .Wide(u"")
      .Wide(u"");
}

// Version 0 stop has 48 bytes of fixed fields, then the name as NUL-terminated single-byte text
// rather than UTF-16.
TPayload StopV0() {
  return TPayload()
      .U32(4242)
      .U64(kTime)
      .U64(kTime + 1)
      .U32(259)  // ExitCode
      .U32(1)
      .U32(33)
      .U64(1 << 20)
      .U64(2 << 20)
      .Narrow("notepad.exe");
}
// Appends 28 bytes: one 64-bit and five 32-bit fields. v1 and v2 place them between the two 64-bit
// sizes and the name.
TPayload StopCounters(TPayload p) { return p.U64(123456).U32(1).U32(2).U32(3).U32(4).U32(5); }
TPayload StopV1() {
  TPayload p = TPayload().U32(4242).U64(kTime).U64(kTime + 1).U32(259).U32(1).U32(33);
  return StopCounters(p.U64(1 << 20).U64(2 << 20)).Narrow("notepad.exe");
}
TPayload StopV2() {
  // Same as v1 plus a 64-bit field after the process id, which shifts every later field by 8.
  TPayload p = TPayload().U32(4242).U64(77).U64(kTime).U64(kTime + 1).U32(259).U32(1).U32(33);
  return StopCounters(p.U64(1 << 20).U64(2 << 20)).Narrow("notepad.exe");
}

// The payload copied to a heap block of exactly its size, so a read past the end is caught by
// the sanitizers and valgrind rather than landing in the vector's spare capacity.
std::optional<REtwProcessStart> Start(uint8_t version, const TPayload& p, size_t size,
                                      unsigned ptr = 8) {
  // A zero size still gets a one-byte block, but the decoder is told 0 and must not read it.
  std::unique_ptr<unsigned char[]> exact(new unsigned char[size ? size : 1]);
  // Only the first size bytes are copied, so size must not exceed p.b.size().
  std::copy(p.b.begin(), p.b.begin() + static_cast<std::ptrdiff_t>(size), exact.get());
  return DecodeEtwProcessStart(version, exact.get(), size, ptr);
}
std::optional<REtwProcessStop> Stop(uint8_t version, const TPayload& p, size_t size,
                                    unsigned ptr = 8) {
  std::unique_ptr<unsigned char[]> exact(new unsigned char[size ? size : 1]);
  std::copy(p.b.begin(), p.b.begin() + static_cast<std::ptrdiff_t>(size), exact.get());
  return DecodeEtwProcessStop(version, exact.get(), size, ptr);
}

struct RStartCase {
  const char* name;
  uint8_t version;
  TPayload payload;
};

// The three v3 cases give SIDs of 12, 8 and 28 bytes, so the image sits at a different offset in
// each.
std::vector<RStartCase> StartCases() {
  return {{"v0", 0, StartV0()},
          {"v1", 1, StartV1()},
          {"v2", 2, StartV2()},
          {"v3 integrity label", 3, StartV3()},
          {"v3 label with no sub-authority", 3, StartV3({})},
          {"v3 five sub-authorities", 3, StartV3({21, 1, 2, 3, 1001})}};
}

TEST(EtwProcessDecode, EveryStartVersionGivesItsIdsAndImage) {
  for (const RStartCase& c : StartCases()) {
    for (unsigned ptr : {4u, 8u}) {  // no field of these events is a pointer
      SCOPED_TRACE(std::string(c.name) + ", pointer size " + std::to_string(ptr));
      auto r = Start(c.version, c.payload, c.payload.b.size(), ptr);
      ASSERT_TRUE(r.has_value());
      // LayoutKnown holds for every version from 0 to 3.
      EXPECT_TRUE(r->LayoutKnown);
      EXPECT_EQ(r->ProcessId, 4242u);
      EXPECT_EQ(r->ParentProcessId, 4000u);
      EXPECT_EQ(r->SessionId, 1u);
      EXPECT_EQ(r->ImageName, kImageUtf8);
    }
  }
}

TEST(EtwProcessDecode, EveryTruncationOfAStartPayloadIsRefused) {
  // Every prefix shorter than the image's terminating NUL lacks a field the decoder needs; the
  // trailing fields of v2 and v3 are not needed, so cutting them is harmless.
  for (const RStartCase& c : StartCases()) {
    const TPayload whole = c.payload;
    auto full = Start(c.version, whole, whole.b.size());
    ASSERT_TRUE(full.has_value()) << c.name;
    size_t needed = 0;  // the shortest payload that still decodes
    // Scans prefixes upward. n reaches the full size, which decodes, so needed is always set.
    for (size_t n = 0; n <= whole.b.size(); ++n) {
      if (Start(c.version, whole, n).has_value()) {
        needed = n;
        break;
      }
    }
    // Even an empty payload must be refused.
    ASSERT_GT(needed, 0u) << c.name;
    // From needed upward every prefix decodes with the whole image, which shows that needed ends
    // right at the image's NUL.
    for (size_t n = needed; n <= whole.b.size(); ++n) {
      auto r = Start(c.version, whole, n);
      ASSERT_TRUE(r.has_value()) << c.name << " at " << n;
      EXPECT_EQ(r->ImageName, kImageUtf8) << c.name << " at " << n;
    }
    for (size_t n = 0; n < needed; ++n) {
      EXPECT_FALSE(Start(c.version, whole, n).has_value()) << c.name << " cut at " << n;
    }
  }
}

TEST(EtwProcessDecode, MalformedStartPayloadsAreRefused) {
  struct RCase {
    const char* name;
    uint8_t version;
    TPayload payload;
    unsigned ptr;
  };
  const RCase cases[] = {
      {"image without its NUL", 1,
       TPayload().U32(1).U64(kTime).U32(2).U32(1).U32(0).Wide(kImage, false), 8},
      {"image with an odd trailing byte", 0,
       [] {
         // The payload ends one byte into a code unit, so a two-byte read there would run past the
         // end.
         TPayload p = TPayload().U32(1).U64(kTime).U32(2).U32(1).Wide(u"C", false);
         p.b.push_back(0);  // half a NUL
         return p;
       }(),
       8},
      {"v3 SID of revision 2", 3,
       [] {
         TPayload p = TPayload().U32(1).U64(0).U64(kTime).U32(2).U64(0).U32(1);
         return p.U32(0).U32(0).U32(0).Sid(2, {12288}).Wide(kImage);
       }(),
       8},
      {"v3 SID claiming 16 sub-authorities", 3,
       [] {
         // Sid appends an 8-byte header, so size - 8 is the revision and size - 7 the count. A
         // count of 16 is refused even though the image follows.
         TPayload p = TPayload().U32(1).U64(0).U64(kTime).U32(2).U64(0).U32(1);
         p.U32(0).U32(0).U32(0).Sid(1, {});
         p.b[p.b.size() - 7] = 16;  // SubAuthorityCount
         return p.Wide(kImage);
       }(),
       8},
      {"v3 SID longer than the payload", 3,
       [] {
         TPayload p = TPayload().U32(1).U64(0).U64(kTime).U32(2).U64(0).U32(1);
         p.U32(0).U32(0).U32(0).Sid(1, {});
         // Fifteen sub-authorities need 60 more bytes, but the payload ends at the SID header.
         p.b[p.b.size() - 7] = 15;
         return p;
       }(),
       8},
      {"pointer size 0", 0, StartV0(), 0},
      {"pointer size 16", 0, StartV0(), 16},
  };
  for (const RCase& c : cases) {
    EXPECT_FALSE(Start(c.version, c.payload, c.payload.b.size(), c.ptr).has_value()) << c.name;
  }
  // A null data pointer with a nonzero size is refused.
  EXPECT_FALSE(DecodeEtwProcessStart(0, nullptr, 64, 8).has_value());
}

TEST(EtwProcessDecode, StartImageNamesKeepTheirCharacters) {
  struct RCase {
    std::u16string wide;
    std::string utf8;
  };
  // The cases cover an empty image, two- and three-byte UTF-8, a surrogate pair that becomes one
  // four-byte character, and a lone high surrogate that becomes U+FFFD (EF BF BD).
  const RCase cases[] = {
      {u"", ""},
      {u"\\Device\\HarddiskVolume1\\Users\\Zo\u00eb\\\u65e5\u672c.exe",
       "\\Device\\HarddiskVolume1\\Users\\Zo\xc3\xab\\\xe6\x97\xa5\xe6\x9c\xac.exe"},
      {u"C:\\\U0001F600.exe", "C:\\\xf0\x9f\x98\x80.exe"},
      {std::u16string(u"C:\\") + char16_t(0xD800) + u".exe", "C:\\\xef\xbf\xbd.exe"},
  };
  for (const RCase& c : cases) {
    // Only the image differs from the standard v0 payload.
    const TPayload p = StartV0(c.wide);
    auto r = Start(0, p, p.b.size());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ImageName, c.utf8);
  }
}

TEST(EtwProcessDecode, NewerVersionsGiveOnlyTheProcessId) {
  // A version inserted fields before (v3): a later one is not read by an older layout.
  const TPayload start = StartV3();
  // Version 4 is past the known layouts. Only the leading process id is read, and LayoutKnown is
  // false.
  auto s = Start(4, start, start.b.size());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ProcessId, 4242u);
  EXPECT_FALSE(s->LayoutKnown);
  EXPECT_EQ(s->ImageName, "");
  // Three bytes cannot hold the four-byte process id, so even an unknown version is refused.
  EXPECT_FALSE(Start(4, start, 3).has_value());

  const TPayload stop = StopV2();
  // Stop version 3, decoded from a v2 payload, gets the same treatment.
  auto t = Stop(3, stop, stop.b.size());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ProcessId, 4242u);
  EXPECT_FALSE(t->LayoutKnown);
}

TEST(EtwProcessDecode, EveryStopVersionGivesItsIdExitCodeAndName) {
  struct RCase {
    const char* name;
    uint8_t version;
    TPayload payload;
  };
  const RCase cases[] = {{"v0", 0, StopV0()}, {"v1", 1, StopV1()}, {"v2", 2, StopV2()}};
  for (const RCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned ptr : {4u, 8u}) {
      auto r = Stop(c.version, c.payload, c.payload.b.size(), ptr);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->LayoutKnown);
      EXPECT_EQ(r->ProcessId, 4242u);
      EXPECT_EQ(r->ExitCode, 259u);
      EXPECT_EQ(r->ImageName, "notepad.exe");
    }
    // Every cut before the name's NUL is refused; a name without its NUL too.
    for (size_t n = 0; n < c.payload.b.size(); ++n) {
      // n stops one short of the size, so the last cut drops only the name's NUL.
      EXPECT_FALSE(Stop(c.version, c.payload, n).has_value()) << "cut at " << n;
    }
  }
}

TEST(EtwProcessDecode, StopNameBytesAboveAsciiStayValidUtf8) {
  // A v0 stop layout with zeros in the unchecked fields; only the name matters here.
  TPayload p = TPayload().U32(9).U64(kTime).U64(kTime).U32(0).U32(1).U32(2).U64(0).U64(0);
  p.Narrow("caf\xe9.exe");
  auto r = Stop(0, p, p.b.size());
  ASSERT_TRUE(r.has_value());
  // The single byte 0xE9 comes back as the two-byte UTF-8 for U+00E9.
  EXPECT_EQ(r->ImageName, "caf\xc3\xa9.exe");
}

}  // namespace
