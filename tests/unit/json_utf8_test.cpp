/*
 * Checks the UTF-8 helpers: ScanUtf8Sequence against a reference built from the encoding rules,
 * conversion from UTF-16 with unpaired surrogates replaced, and reversible percent escaping of
 * bytes that are not valid UTF-8. RUtf8Reference encodes each scalar value from U+0080 to U+10FFFF
 * once and records which byte prefixes occur. Expected derives from those sets the length and
 * validity the scanner must report for a text starting with a non-ASCII byte. The exhaustive test
 * drives every lead byte and following pair through both and compares them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json/utf8.h"

namespace {

using oskel::json::RUtf8Sequence;
using oskel::json::ScanUtf8Sequence;

// An independent definition of well-formed UTF-8: the bit layout applied to every Unicode scalar
// value. The sets hold every 1-, 2- and 3-byte prefix of the encodings of U+0080..U+10FFFF.
struct RUtf8Reference {
  // Flags indexed by the prefix bytes packed high byte first, so C3 A9 is index 0xC3A9 in prefix2.
  // prefix3 has 16M entries and is filled only by 3- and 4-byte encodings.
  std::vector<bool> prefix1 = std::vector<bool>(1u << 8);
  std::vector<bool> prefix2 = std::vector<bool>(1u << 16);
  std::vector<bool> prefix3 = std::vector<bool>(1u << 24);

  RUtf8Reference() {
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
      // Surrogates are not scalar values, so their 3-byte forms never enter the sets and scanning
      // them must fail.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      unsigned char e[4];
      // cp < 0x800 fits cp >> 6 in the five free bits of the lead; U+00E9 gives C3 A9.
      if (cp < 0x800) {
        e[0] = 0xC0 | (cp >> 6), e[1] = 0x80 | (cp & 0x3F);
      } else if (cp < 0x10000) {
        e[0] = 0xE0 | (cp >> 12), e[1] = 0x80 | ((cp >> 6) & 0x3F), e[2] = 0x80 | (cp & 0x3F);
      } else {
        // Only three bytes are built. The fourth byte of a 4-byte form can be any continuation,
        // which Expected checks by range instead of a 32-bit table.
        e[0] = 0xF0 | (cp >> 18), e[1] = 0x80 | ((cp >> 12) & 0x3F);
        e[2] = 0x80 | ((cp >> 6) & 0x3F);
      }
      prefix1[e[0]] = true;
      prefix2[e[0] << 8 | e[1]] = true;
      // 2-byte encodings have no third byte, so they add nothing to prefix3.
      if (cp >= 0x800) prefix3[e[0] << 16 | e[1] << 8 | e[2]] = true;
    }
  }

  // k of 1 or 2 picks its set; any other k reads three bytes, so callers pass k of 3 only when
  // three bytes are readable.
  bool IsPrefix(const unsigned char* s, std::size_t k) const {
    switch (k) {
      case 1:
        return prefix1[s[0]];
      case 2:
        return prefix2[s[0] << 8 | s[1]];
      default:
        return prefix3[s[0] << 16 | s[1] << 8 | s[2]];
    }
  }

  // What the scanner must answer for the text s[0..n), s[0] >= 0x80.
  RUtf8Sequence Expected(const unsigned char* s, std::size_t n) const {
    const unsigned char lead = s[0];
    // Length from the lead byte alone, even for leads that start no valid sequence; the prefix
    // sets then reject those.
    const std::size_t length = lead < 0xC0   ? 1
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF8 ? 4
                                             : 1;
    // A byte that cannot lead a sequence is one ill-formed unit by itself.
    if (length == 1) return {1, false};
    if (n >= length) {
      // For four bytes, the first three must form a real prefix and the last must be any
      // continuation 80..BF.
      const bool complete =
          length == 4 ? IsPrefix(s, 3) && s[3] >= 0x80 && s[3] <= 0xBF : IsPrefix(s, length);
      if (complete) return {length, true};
    }
    // On failure, the answer is the longest valid prefix, at most length - 1 bytes and no more
    // than the text holds, but never below 1. E2 82 41 gives 2; C0 AF gives 1 because C0 is in no
    // set.
    std::size_t k = std::min(n, length - 1);
    while (k > 1 && !IsPrefix(s, k)) --k;
    return {k, false};
  }
};

// Every lead byte with every pair of following bytes, as a whole text and followed by one more
// byte, against the reference.
TEST(Utf8Scan, AgreesWithReferenceOnAllShortSequences) {
  // Building it walks about 1.1 million code points and fills a 16M-entry table, so it is made
  // once for the whole test.
  const RUtf8Reference ref;
  // Caps the report at ten mismatches, since a wrong rule would otherwise fail millions of inputs.
  int failures = 0;
  for (unsigned b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (unsigned b12 = 0; b12 <= 0xFFFF && failures < 10; ++b12) {
      // An ASCII letter or a continuation byte, which decides whether a 4-byte sequence can
      // complete.
      for (unsigned char b3 : {0x41, 0x80}) {
        const unsigned char s[4] = {static_cast<unsigned char>(b0),
                                    static_cast<unsigned char>(b12 >> 8),
                                    static_cast<unsigned char>(b12 & 0xFF), b3};
        // n = 3 leaves the fourth byte outside the text, so a sequence cut by the end must be
        // reported as cut.
        for (std::size_t n : {std::size_t{3}, std::size_t{4}}) {
          const std::string_view text(reinterpret_cast<const char*>(s), n);
          const RUtf8Sequence got = ScanUtf8Sequence(text, 0);
          const RUtf8Sequence want = ref.Expected(s, n);
          if (got.length != want.length || got.valid != want.valid) {
            ADD_FAILURE() << std::hex << "bytes " << b0 << " " << b12 << " " << unsigned{b3}
                          << " n=" << n << ": got " << got.length << "/" << got.valid << ", want "
                          << want.length << "/" << want.valid;
            ++failures;
          }
        }
      }
    }
  }
  // One- and two-byte texts, where the end of the text cuts every multibyte lead. This range is
  // small enough to use ASSERT.
  for (unsigned b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (unsigned b1 = 0; b1 <= 0xFF; ++b1) {
      // Padded so the reference may look past n.
      const unsigned char s[4] = {static_cast<unsigned char>(b0), static_cast<unsigned char>(b1)};
      for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        const RUtf8Sequence got = ScanUtf8Sequence({reinterpret_cast<const char*>(s), n}, 0);
        const RUtf8Sequence want = ref.Expected(s, n);
        ASSERT_EQ(got.length, want.length) << std::hex << b0 << " " << b1 << " n=" << n;
        ASSERT_EQ(got.valid, want.valid) << std::hex << b0 << " " << b1 << " n=" << n;
      }
    }
  }
}

TEST(Utf8Scan, ScansFromTheGivenOffset) {
  const std::string text = "ab\xC3\xA9\xE2\x82";
  // Offset 1 is the ASCII b, a valid one-byte unit.
  EXPECT_TRUE(ScanUtf8Sequence(text, 1).valid);
  EXPECT_EQ(ScanUtf8Sequence(text, 2).length, 2u);
  EXPECT_TRUE(ScanUtf8Sequence(text, 2).valid);
  EXPECT_EQ(ScanUtf8Sequence(text, 4).length, 2u);  // cut by the end of the text
  EXPECT_FALSE(ScanUtf8Sequence(text, 4).valid);
}

TEST(Utf8FromUtf16, ConvertsAndReplacesUnpairedSurrogates) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Each unpaired surrogate becomes one U+FFFD, while a valid pair after a lone high surrogate is
  // still joined, as in high high low.
  struct Case {
    const char* name;
    std::u16string in;
    std::string out;
  } cases[] = {
      {"empty", u"", ""},
      {"ASCII and NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"two-byte", u"caf\u00E9", "caf\xC3\xA9"},
      {"three-byte edges", u"\u0800\uFFFF", "\xE0\xA0\x80\xEF\xBF\xBF"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"highest pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"lone high at end", {u'x', char16_t{0xD83D}}, "x" + kFFFD},
      {"lone high before ASCII", {char16_t{0xD83D}, u'x'}, kFFFD + "x"},
      {"lone low", {char16_t{0xDE00}}, kFFFD},
      {"reversed pair", {char16_t{0xDE00}, char16_t{0xD83D}}, kFFFD + kFFFD},
      {"high high low",
       {char16_t{0xD83D}, char16_t{0xD83D}, char16_t{0xDE00}},
       kFFFD + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oskel::json::Utf8FromUtf16(c.in), c.out) << c.name;
  }
}

}  // namespace

namespace {

TEST(PercentEscapeInvalidUtf8, IsValidUtf8ReversibleAndKeepsNamesApart) {
  // The cases expect only ill-formed bytes and the percent sign to become %XX, so the output is
  // UTF-8 and unescapes to the exact bytes.
  struct Case {
    std::string bytes, escaped;
    bool valid;  // the bytes are UTF-8 throughout
  } cases[] = {
      {"/tmp/plain name.txt", "/tmp/plain name.txt", true},
      {"/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9", true},  // valid UTF-8 stays as it is
      {"/tmp/\xFF\xFE", "/tmp/%FF%FE", false},
      {"/tmp/\xFE\xFF", "/tmp/%FE%FF", false},
      {"/tmp/100%", "/tmp/100%25", true},  // a '%' is escaped too, so nothing is ambiguous
      {"/tmp/%FF", "/tmp/%25FF", true},    // the text "%FF" is not the byte FF
      {"/tmp/\xE2\x82", "/tmp/%E2%82", false},          // a sequence cut short
      {"/tmp/\xC0\xAF", "/tmp/%C0%AF", false},          // an overlong '/'
      {"/tmp/\xED\xA0\x80", "/tmp/%ED%A0%80", false},   // a surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  // Each escaped form is checked against all earlier ones, so no two byte strings in the table
  // share an output.
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    const std::string escaped = oskel::json::PercentEscapeInvalidUtf8(c.bytes);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_EQ(oskel::json::IsValidUtf8(c.bytes), c.valid) << c.escaped;
    EXPECT_TRUE(oskel::json::IsValidUtf8(escaped)) << c.escaped;
    EXPECT_EQ(oskel::json::PercentUnescape(escaped), c.bytes) << c.escaped;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), escaped), 0) << c.escaped;
    seen.push_back(escaped);
  }
  // Truncated or non-hex escapes make PercentUnescape return nullopt instead of a partial result.
  for (const char* bad : {"%", "%F", "%GG", "a%1"}) {
    EXPECT_EQ(oskel::json::PercentUnescape(bad), std::nullopt) << bad;
  }
}

}  // namespace
