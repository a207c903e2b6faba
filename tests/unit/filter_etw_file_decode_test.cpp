// The Kernel-File payload decoder: every supported event and version, for both pointer sizes,
// built byte by byte as the kernel lays it out, and the malformed payloads a decoder must refuse
// without reading past the end.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter/windows/etw_file_decode.h"

namespace {

// A payload, little endian and packed, as the provider writes it.
struct TPayload {
  // ps fixes the width of every Ptr field; bytes build up in b in call order, with no padding.
  explicit TPayload(unsigned pointer_size) : ps(pointer_size) {}
  unsigned ps;
  std::vector<unsigned char> b;

  TPayload& U32(uint32_t v) { return Le(v, 4); }
  TPayload& U64(uint64_t v) { return Le(v, 8); }
  TPayload& Ptr(uint64_t v) { return Le(v, ps); }
  // Each UTF-16 unit is written as two bytes, followed by a two-byte zero unless terminated is
  // false; u"ab" gives 61 00 62 00 00 00.
  TPayload& Wide(const std::u16string& s, bool terminated = true) {
    for (char16_t c : s) Le(c, 2);
    if (terminated) Le(0, 2);
    return *this;
  }
  // Writes the low n bytes of v, lowest first, and drops the higher ones, so Ptr on a 4-byte
  // payload keeps only a value's low 32 bits. Le(0x1234, 2) gives 34 12.
  TPayload& Le(uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
};

// Pointers whose every byte differs, so a field read one slot off shows; the 32-bit ones are what
// a 32-bit kernel's addresses look like.
uint64_t Irp(unsigned ps) { return ps == 8 ? 0xFFFFA50111111111ull : 0x81111111u; }
uint64_t Thread(unsigned ps) { return ps == 8 ? 0xFFFFA50122222222ull : 0x82222222u; }
uint64_t Object(unsigned ps) { return ps == 8 ? 0xFFFFA50133333333ull : 0x83333333u; }
uint64_t Key(unsigned ps) { return ps == 8 ? 0xFFFFC00444444444ull : 0x84444444u; }
uint64_t Extra(unsigned ps) { return ps == 8 ? 0xFFFFA50155555555ull : 0x85555555u; }

// The name is all ASCII, so its UTF-8 form is the same characters byte for byte.
const std::u16string kName = u"\\Device\\HarddiskVolume3\\tools\\setup.exe";
const std::string kNameUtf8 = "\\Device\\HarddiskVolume3\\tools\\setup.exe";
// The value is above 32 bits, so an offset read as 32 bits would show up as a mismatch.
constexpr uint64_t kOffset = 0x0000000123456000ull;
// Occurs only in v1 layouts and no expected event holds it, so the decoder must skip it and the
// fields after it must still line up.
constexpr uint32_t kTid = 0x00001F2E;

// build lays out the payload for a pointer size; expect gives the event the decoder must return
// for that payload.
struct RCase {
  const char* what;
  uint16_t id;
  uint8_t version;
  std::function<TPayload(unsigned ps)> build;
  std::function<REtwFileEvent(unsigned ps)> expect;
};

// Only Kind is set; every other field keeps REtwFileEvent's default, and the decoded event must
// match that default for each field the event does not carry.
REtwFileEvent Expected(TEtwFileEventKind kind) {
  REtwFileEvent e;
  e.Kind = kind;
  return e;
}

// The v0 layouts put a thread pointer after the IRP pointer; v1 drops it and carries a 32-bit
// thread id after the pointers. The IRP, thread and extra pointers never reach the expected
// events, so each is read past, not stored.
std::vector<RCase> Cases() {
  using K = TEtwFileEventKind;
  // Both Create versions expect this same event; their layouts differ but the result must not.
  auto create = [](unsigned ps) {
    REtwFileEvent e = Expected(K::Create);
    e.FileObject = Object(ps);
    e.CreateOptions = 0x05000060;
    e.CreateAttributes = 0x80;
    e.ShareAccess = 0x3;
    e.FileName = kNameUtf8;
    return e;
  };
  auto close = [](K kind) {
    return [kind](unsigned ps) {
      REtwFileEvent e = Expected(kind);
      e.FileObject = Object(ps);
      e.FileKey = Key(ps);
      return e;
    };
  };
  auto io = [](K kind) {
    return [kind](unsigned ps) {
      REtwFileEvent e = Expected(kind);
      e.ByteOffset = kOffset;
      e.FileObject = Object(ps);
      e.FileKey = Key(ps);
      e.IOSize = 4096;
      e.IOFlags = 0x00060A00;
      return e;
    };
  };
  auto del = [](unsigned ps) {
    REtwFileEvent e = Expected(K::DeletePath);
    e.FileObject = Object(ps);
    e.FileKey = Key(ps);
    e.InfoClass = 64;
    e.FileName = kNameUtf8;
    return e;
  };
  auto name = [](K kind) {
    return [kind](unsigned ps) {
      REtwFileEvent e = Expected(kind);
      e.FileKey = Key(ps);
      e.FileName = kNameUtf8;
      return e;
    };
  };
  // The v0 read/write layout is an 8-byte offset, four pointers, then size and flags: 48 bytes
  // with 8-byte pointers, 32 with 4-byte ones.
  auto io_v0 = [](unsigned ps) {
    return TPayload(ps)
        .U64(kOffset)
        .Ptr(Irp(ps))
        .Ptr(Thread(ps))
        .Ptr(Object(ps))
        .Ptr(Key(ps))
        .U32(4096)
        .U32(0x00060A00);
  };
  // The v1 read/write layout is the offset, three pointers, then thread id, size, flags and a last
  // 32-bit value that no expected field holds: 48 bytes with 8-byte pointers, 36 with 4-byte ones.
  auto io_v1 = [](unsigned ps) {
    return TPayload(ps)
        .U64(kOffset)
        .Ptr(Irp(ps))
        .Ptr(Object(ps))
        .Ptr(Key(ps))
        .U32(kTid)
        .U32(4096)
        .U32(0x00060A00)
        .U32(0x77);
  };
  // Cleanup and Close share this layout and its v1 form below; the two differ only in id and Kind.
  auto close_v0 = [](unsigned ps) {
    return TPayload(ps).Ptr(Irp(ps)).Ptr(Thread(ps)).Ptr(Object(ps)).Ptr(Key(ps));
  };
  auto close_v1 = [](unsigned ps) {
    return TPayload(ps).Ptr(Irp(ps)).Ptr(Object(ps)).Ptr(Key(ps)).U32(kTid);
  };
  // Covers event ids 10 to 16 and 26, with both versions for Create, Cleanup, Close, Read, Write
  // and DeletePath.
  return {
      {"NameCreate v0", 10, 0, [](unsigned ps) { return TPayload(ps).Ptr(Key(ps)).Wide(kName); },
       name(K::NameCreate)},
      {"NameDelete v0", 11, 0, [](unsigned ps) { return TPayload(ps).Ptr(Key(ps)).Wide(kName); },
       name(K::NameDelete)},
      {"Create v0", 12, 0,
       [](unsigned ps) {
         return TPayload(ps)
             .Ptr(Irp(ps))
             .Ptr(Thread(ps))
             .Ptr(Object(ps))
             .U32(0x05000060)
             .U32(0x80)
             .U32(0x3)
             .Wide(kName);
       },
       create},
      {"Create v1", 12, 1,
       [](unsigned ps) {
         return TPayload(ps)
             .Ptr(Irp(ps))
             .Ptr(Object(ps))
             .U32(kTid)
             .U32(0x05000060)
             .U32(0x80)
             .U32(0x3)
             .Wide(kName);
       },
       create},
      {"Cleanup v0", 13, 0, close_v0, close(K::Cleanup)},
      {"Cleanup v1", 13, 1, close_v1, close(K::Cleanup)},
      {"Close v0", 14, 0, close_v0, close(K::Close)},
      {"Close v1", 14, 1, close_v1, close(K::Close)},
      {"Read v0", 15, 0, io_v0, io(K::Read)},
      {"Read v1", 15, 1, io_v1, io(K::Read)},
      {"Write v0", 16, 0, io_v0, io(K::Write)},
      {"Write v1", 16, 1, io_v1, io(K::Write)},
      {"DeletePath v0", 26, 0,
       [](unsigned ps) {
         return TPayload(ps)
             .Ptr(Irp(ps))
             .Ptr(Thread(ps))
             .Ptr(Object(ps))
             .Ptr(Key(ps))
             .Ptr(Extra(ps))
             .U32(64)
             .Wide(kName);
       },
       del},
      {"DeletePath v1", 26, 1,
       [](unsigned ps) {
         return TPayload(ps)
             .Ptr(Irp(ps))
             .Ptr(Object(ps))
             .Ptr(Key(ps))
             .Ptr(Extra(ps))
             .U32(kTid)
             .U32(64)
             .Wide(kName);
       },
       del},
  };
}

// Compares every field the cases set; Kind is cast to int so a mismatch prints as a number.
void ExpectSame(const REtwFileEvent& want, const REtwFileEvent& got) {
  EXPECT_EQ(static_cast<int>(want.Kind), static_cast<int>(got.Kind));
  EXPECT_EQ(want.FileObject, got.FileObject);
  EXPECT_EQ(want.FileKey, got.FileKey);
  EXPECT_EQ(want.ByteOffset, got.ByteOffset);
  EXPECT_EQ(want.IOSize, got.IOSize);
  EXPECT_EQ(want.IOFlags, got.IOFlags);
  EXPECT_EQ(want.CreateOptions, got.CreateOptions);
  EXPECT_EQ(want.CreateAttributes, got.CreateAttributes);
  EXPECT_EQ(want.ShareAccess, got.ShareAccess);
  EXPECT_EQ(want.InfoClass, got.InfoClass);
  EXPECT_EQ(want.FileName, got.FileName);
}

// Decodes from a heap block of exactly `size` bytes, so a read past the end is a read past the
// block (caught by the sanitizers and valgrind).
std::optional<REtwFileEvent> DecodeExact(uint16_t id, uint8_t version,
                                         const std::vector<unsigned char>& bytes, size_t size,
                                         unsigned ps) {
  // A zero size still allocates one byte, so the decoder gets a real pointer while being told the
  // length is 0; nothing is copied in that case.
  std::unique_ptr<unsigned char[]> block(new unsigned char[size ? size : 1]);
  if (size) std::memcpy(block.get(), bytes.data(), size);
  // Only the first size bytes exist in the block, so any read beyond them falls outside the
  // allocation.
  return DecodeEtwFileEvent(id, version, block.get(), size, ps);
}

// Every full payload, with 4- and 8-byte pointers, must decode to exactly the expected event.
TEST(EtwFileDecode, EveryEventAndVersionForBothPointerSizes) {
  for (const RCase& c : Cases()) {
    for (unsigned ps : {4u, 8u}) {
      SCOPED_TRACE(std::string(c.what) + ", pointer size " + std::to_string(ps));
      const TPayload p = c.build(ps);
      std::optional<REtwFileEvent> got = DecodeExact(c.id, c.version, p.b, p.b.size(), ps);
      ASSERT_TRUE(got.has_value());
      ExpectSame(c.expect(ps), *got);
    }
  }
}

// Every proper prefix, from 0 bytes to one short of the full payload, must be refused; this cuts
// through each pointer, each 32-bit field, the text and its terminator.
TEST(EtwFileDecode, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  for (const RCase& c : Cases()) {
    for (unsigned ps : {4u, 8u}) {
      const TPayload p = c.build(ps);
      for (size_t size = 0; size < p.b.size(); ++size) {
        EXPECT_FALSE(DecodeExact(c.id, c.version, p.b, size, ps).has_value())
            << c.what << ", pointer size " << ps << ", " << size << " of " << p.b.size()
            << " bytes";
      }
    }
  }
}

// Extra data after the last field, here a 32-bit value and a terminated string, must change
// nothing; a name ends at its first NUL.
TEST(EtwFileDecode, BytesAfterTheLastFieldAreIgnored) {
  for (const RCase& c : Cases()) {
    TPayload p = c.build(8);
    p.U32(0xDEADBEEF).Wide(u"appended by a later version");
    std::optional<REtwFileEvent> got = DecodeExact(c.id, c.version, p.b, p.b.size(), 8);
    ASSERT_TRUE(got.has_value()) << c.what;
    ExpectSame(c.expect(8), *got);
  }
}

// The body is a well-formed Create v1 throughout, so each refusal comes from the id, version or
// pointer size alone.
TEST(EtwFileDecode, RefusesWhatItCannotKnow) {
  const TPayload create =
      TPayload(8).Ptr(Irp(8)).Ptr(Object(8)).U32(kTid).U32(0x02000000).U32(0).U32(0).Wide(kName);
  struct {
    const char* what;
    uint16_t id;
    uint8_t version;
    unsigned ps;
  } cases[] = {
      {"a newer version of Create", 12, 2, 8},
      {"a newer version of NameCreate", 10, 1, 8},
      {"a newer version of Write", 16, 2, 8},
      {"an event it does not take (SetInformation)", 17, 1, 8},
      {"event id 0", 0, 0, 8},
      {"pointer size 2", 12, 1, 2},
      {"pointer size 16", 12, 1, 16},
      {"pointer size 0", 12, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeExact(c.id, c.version, create.b, create.b.size(), c.ps).has_value())
        << c.what;
  }
  // Null data with a nonzero size must be refused.
  EXPECT_FALSE(DecodeEtwFileEvent(12, 1, nullptr, 100, 8).has_value()) << "no data";
}

// Each name runs to the end of the payload without its two-byte terminator and must be refused,
// not taken as ending at the buffer's end. In the Create v1 case a single zero byte follows the
// text, and half a code unit does not count as a terminator.
TEST(EtwFileDecode, StringsWithoutTheirNulAreRefused) {
  struct {
    const char* what;
    uint16_t id;
    uint8_t version;
    TPayload payload;
  } cases[] = {
      {"NameCreate", 10, 0, TPayload(8).Ptr(Key(8)).Wide(kName, false)},
      {"Create v0", 12, 0,
       TPayload(4).Ptr(Irp(4)).Ptr(Thread(4)).Ptr(Object(4)).U32(0).U32(0).U32(0).Wide(kName,
                                                                                       false)},
      {"Create v1, an odd byte after the text", 12, 1,
       TPayload(8)
           .Ptr(Irp(8))
           .Ptr(Object(8))
           .U32(kTid)
           .U32(0)
           .U32(0)
           .U32(0)
           .Wide(kName, false)
           .Le(0, 1)},
      {"DeletePath v1", 26, 1,
       TPayload(8).Ptr(Irp(8)).Ptr(Object(8)).Ptr(Key(8)).Ptr(Extra(8)).U32(kTid).U32(13).Wide(
           kName, false)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(
        DecodeExact(c.id, c.version, c.payload.b, c.payload.b.size(), c.payload.ps).has_value())
        << c.what;
  }
}

// Create v1 with options 0x03004021: the test expects Disposition kFileOpenIf from the top byte
// and Options 0x004021, the low 24 bits. The names check conversion to UTF-8: empty stays empty, a
// surrogate pair becomes one four-byte sequence, and an unpaired surrogate becomes the three bytes
// listed instead of being dropped.
TEST(EtwFileDecode, NamesAndCreateOptions) {
  struct {
    std::u16string name;
    std::string utf8;
  } names[] = {
      {u"", ""},
      {u"\\Device\\HarddiskVolume2\\d\u00e9j\u00e0\\\u65e5\u672c.txt",
       "\\Device\\HarddiskVolume2\\d\xC3\xA9j\xC3\xA0\\\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {u"\\x\\\U0001F600.bin", "\\x\\\xF0\x9F\x98\x80.bin"},
      {std::u16string(u"\\x\\") + char16_t(0xD800) + u"z", "\\x\\\xEF\xBF\xBDz"},
  };
  for (const auto& n : names) {
    const TPayload p =
        TPayload(8).Ptr(Irp(8)).Ptr(Object(8)).U32(kTid).U32(0x03004021).U32(0).U32(0).Wide(n.name);
    std::optional<REtwFileEvent> got = DecodeExact(12, 1, p.b, p.b.size(), 8);
    ASSERT_TRUE(got.has_value()) << n.utf8;
    EXPECT_EQ(got->FileName, n.utf8);
    EXPECT_EQ(got->Disposition(), kFileOpenIf);
    EXPECT_EQ(got->Options(), 0x004021u);
  }
}

// Over ids 0 to 63, exactly 10 to 16, 24 and 26 must be reported known; 24 is in that set although
// none of the cases above decodes it.
TEST(EtwFileDecode, KnowsExactlyTheEventsItDecodes) {
  for (uint16_t id = 0; id < 64; ++id) {
    const bool taken = id == 10 || id == 11 || id == 12 || id == 13 || id == 14 || id == 15 ||
                       id == 16 || id == 24 || id == 26;
    EXPECT_EQ(EtwFileEventIdKnown(id), taken) << id;
  }
}

}  // namespace
