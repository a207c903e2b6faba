// The registry unit's text functions and the key context.
#include "monitors/registry/registry_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitors/registry/key_context.h"

using namespace oskel::registry;
using namespace std::string_literals;

// Matching ignores case in both directions, so a lower-case subject matches an upper-case prefix
// and the reverse. An empty prefix or an empty subject never matches, even when both are empty,
// and a prefix longer than the subject fails.
TEST(RegistryText, StringStartsWithIgnoresCaseAndRefusesEmpty) {
  struct Case {
    std::string s, sub;
    bool want;
  } cases[] = {
      {"\\Registry\\Machine\\", "\\REGISTRY\\MACHINE", true},
      {"\\REGISTRY\\MACHINE\\SOFTWARE", "\\registry\\machine\\", true},
      {"abc", "", false},
      {"", "abc", false},
      {"", "", false},
      {"ab", "abc", false},
      {"abc", "abd", false},
      {"\xC3\xA4pfel", "\xC3\x84P", true},                             // ä / Ä
      {"\xD0\xBF\xD1\x83\xD1\x82\xD1\x8C", "\xD0\x9F\xD0\xA3", true},  // путь / ПУ
      {"\xC4\xB1stanbul", "IS", false},                                // dotless i is not I
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringStartsWith(c.s, c.sub), c.want) << c.s << " / " << c.sub;
  }
}

// Both the text and the part are upper-cased before a substring search, so mixed case on either
// side still matches. An empty text or an empty part gives false, and "CurrentVersion\Run" is also
// found inside "runonce".
TEST(RegistryText, TextContainsUpperCasesBothSides) {
  struct Case {
    std::string text, part;
    bool want;
  } cases[] = {
      {"C:\\Windows\\EXPLORER.EXE", "explorer.exe", true},
      {"c:\\windows\\Explorer.Exe", "explorer.exe", true},
      {"C:\\Windows\\explorer.ex", "explorer.exe", false},
      {"", "explorer.exe", false},
      {"explorer.exe", "", false},
      {"C:\\Users\\J\xC3\xBCrgen\\unikey.exe", "J\xC3\x9CRGEN", true},
      {"HKLM\\SOFTWARE\\Microsoft\\Windows\\currentversion\\runonce", "CurrentVersion\\Run", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextContains(c.text, c.part), c.want) << c.text << " / " << c.part;
  }
}

// Each expected string has exactly as many bytes as its input, so only letters whose capital keeps
// the same UTF-8 length are changed.
TEST(RegistryText, UpperCaseKeepsEveryByteLength) {
  // Latin-1, Latin Extended-A (both pair orders), Greek with final sigma, Cyrillic incl. ё.
  EXPECT_EQ(UpperCaseText("\xC3\xA9t\xC3\xA9 \xC5\x82\xC3\xB3"
                          "d\xC5\xBA"),
            "\xC3\x89T\xC3\x89 \xC5\x81\xC3\x93"
            "D\xC5\xB9");
  EXPECT_EQ(UpperCaseText("\xCF\x83\xCE\xBF\xCF\x82"), "\xCE\xA3\xCE\x9F\xCE\xA3");
  EXPECT_EQ(UpperCaseText("\xD1\x91\xD0\xB6"), "\xD0\x81\xD0\x96");
  // Invalid UTF-8 and characters without a two-byte capital pass unchanged.
  EXPECT_EQ(UpperCaseText("a\xFF\xC3(b\xE2\x82\xAC\xC3\xB7"), "A\xFF\xC3(B\xE2\x82\xAC\xC3\xB7");
}

// A leading NT root, matched without case, becomes its short WinAPI name and the rest of the path
// is kept verbatim, with one separator after the root dropped. A name that matches neither root,
// including the partial segment "MACHINEX", comes back unchanged.
TEST(RegistryText, NtKeyNameToWinApiKeyNameKnowsMachineAndUserRoots) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
       "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {"\\REGISTRY\\USER\\S-1-5-18\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
       "HKU\\S-1-5-18\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {"\\registry\\machine\\System", "HKLM\\System"},
      {"\\REGISTRY\\MACHINE", "HKLM"},
      {"\\Registry\\Machine\\", "HKLM"},
      {"\\REGISTRY", "HKLM"},  // a prefix of both roots: the machine rule comes first
      {"\\REGISTRY\\USER", "HKU"},
      {"\\REGISTRY\\USER\\", "HKU"},
      {"HKLM\\SOFTWARE\\Run", "HKLM\\SOFTWARE\\Run"},
      {"\\REGISTRY\\A\\B", "\\REGISTRY\\A\\B"},
      {"\\REGISTRY\\MACHINEX\\Y", "\\REGISTRY\\MACHINEX\\Y"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NtKeyNameToWinApiKeyName(c.in), c.want) << c.in;
}

// The bytes are 0, 11, 22 and so on, and max counts bytes, not characters: 20 keeps twenty pairs
// and adds "..." for the five left over. A max of zero or below gives an empty string with no
// mark. Every case is run through both overloads, and they must agree.
TEST(RegistryText, DumpBinaryValueGivesHexPairsAndMarksACut) {
  std::vector<uint8_t> twenty_five(25);
  for (size_t i = 0; i < twenty_five.size(); ++i) twenty_five[i] = static_cast<uint8_t>(i * 11);
  const std::string first_twenty = "00 0B 16 21 2C 37 42 4D 58 63 6E 79 84 8F 9A A5 B0 BB C6 D1";
  struct Case {
    ByteArray data;
    int32_t max;
    std::string want;
  } cases[] = {
      {{0x00, 0x1F, 0xA0}, 20, "00 1F A0"},
      {twenty_five, 20, first_twenty + "..."},
      {{0xFF}, 20, "FF"},
      {{0x10, 0x20}, 1, "10..."},
      {{0x10, 0x20}, 0, ""},
      {{0x10, 0x20}, -3, ""},
      {{}, 20, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpBinaryValue(c.data, c.max), c.want);
    EXPECT_EQ(DumpBinaryValue(c.data.data(), static_cast<int32_t>(c.data.size()), c.max), c.want);
  }
  // Twenty two-digit pairs and nineteen spaces make 59 characters, and the three dots bring the
  // total to 62.
  EXPECT_EQ(DumpBinaryValue(twenty_five, 20).size(), 62u);
  // The pointer overload gives an empty string for a null pointer or a length of zero or below,
  // whatever max allows.
  EXPECT_EQ(DumpBinaryValue(nullptr, 5, 20), "");
  EXPECT_EQ(DumpBinaryValue(twenty_five.data(), 0, 20), "");
  EXPECT_EQ(DumpBinaryValue(twenty_five.data(), -1, 20), "");
}

// Replacement works on whole decoded characters: every 0x17 becomes a space, even when two are
// back to back, and a two-byte character is swapped for another. A three-byte character that is
// not from stays byte for byte.
TEST(RegistryText, StringReplaceReplacesWholeCharacters) {
  struct Case {
    std::string in;
    char32_t from, to;
    std::string want;
  } cases[] = {
      {"", 0x17, U' ', ""},
      {"a\x17"
       "b\x17"
       "c",
       0x17, U' ', "a b c"},
      {"abc", 0x17, U' ', "abc"},
      {"a\x17\x17", 0x17, U' ', "a  "},
      {"x\xC3\xA4y\xC3\xA4", U'\u00E4', U'\u00F6', "x\xC3\xB6y\xC3\xB6"},
      {"\xE2\x82\xAC", U'\u00E4', U' ', "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(StringReplace(c.in, c.from, c.to), c.want) << c.in;
}

// The constructor stores the converted key name and the access mask, and the value type and last
// write time start at zero. ClearValue resets only the value part and keeps the key name, access
// and new name.
TEST(KeyContext, CreateConvertsTheNameAndClearValueKeepsTheKeyPart) {
  TKeyContext context("\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                      0x2001F);
  EXPECT_EQ(context.KeyName(), "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(context.Access(), 0x2001F);
  EXPECT_EQ(context.ValueType(), 0);
  EXPECT_EQ(context.LastWriteTime(), 0);

  const uint8_t bytes[] = {1, 2, 3};
  context.SetNewName("RunOld");
  context.SetValueName("Updater");
  context.SetValueType(3);
  context.SetIntegerValue(-7);
  // The "s" suffix keeps the embedded NUL, so the stored string must hold all three bytes.
  context.SetStringValue("s\0t"s);
  context.SetBinaryValue(bytes, 3);
  EXPECT_EQ(context.StringValue(), "s\0t"s);
  EXPECT_EQ(context.BinaryValue(), ByteArray({1, 2, 3}));

  context.ClearValue();
  EXPECT_EQ(context.ValueName(), "");
  EXPECT_EQ(context.ValueType(), 0);
  EXPECT_EQ(context.IntegerValue(), 0);
  EXPECT_EQ(context.StringValue(), "");
  EXPECT_TRUE(context.BinaryValue().empty());
  EXPECT_EQ(context.KeyName(), "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(context.Access(), 0x2001F);
  EXPECT_EQ(context.NewName(), "RunOld");

  context.SetBinaryValue(bytes, 3);
  // A null pointer or a length of zero empties the binary value instead of keeping the earlier
  // bytes.
  context.SetBinaryValue(nullptr, 3);
  EXPECT_TRUE(context.BinaryValue().empty());
  context.SetBinaryValue(bytes, 3);
  context.SetBinaryValue(bytes, 0);
  EXPECT_TRUE(context.BinaryValue().empty());
}

// The output follows the type: 1 and 2 give the string as stored, 3 gives the byte count in
// brackets and then a dump cut at twenty bytes, 4 and 11 give the integer in decimal, and 7 turns
// each 0x17 into a space. Types 0 and 5 give an empty string whatever data are set.
TEST(KeyContext, ValueDataTextFollowsTheValueType) {
  std::vector<uint8_t> long_data(25, 0xAB);
  std::string long_dump = "[25] ";
  for (int i = 0; i < 20; ++i) long_dump += i ? " AB" : "AB";
  long_dump += "...";
  // The minimum int64 is written as -9223372036854775807LL - 1 because the literal
  // 9223372036854775808 does not fit in long long.
  struct Case {
    int32_t type;
    int64_t number;
    std::string text;
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {1, 0, "C:\\evil.exe", {}, "C:\\evil.exe"},
      {2, 0, "%TEMP%\\a.exe", {}, "%TEMP%\\a.exe"},
      {1, 0, "nul\0inside"s, {}, "nul\0inside"s},
      {3, 0, "", {0x00, 0x1F, 0xA0}, "[3] 00 1F A0"},
      {3, 0, "", long_data, long_dump},
      {3, 0, "", {}, "[0] "},
      {4, 4294967295LL, "", {}, "4294967295"},
      {11, -9223372036854775807LL - 1, "", {}, "-9223372036854775808"},
      {7,
       0,
       "a.exe\x17"
       "b.exe\x17",
       {},
       "a.exe b.exe "},
      {0, 5, "text", {1}, ""},
      {5, 5, "text", {1}, ""},
  };
  for (const Case& c : cases) {
    TKeyContext context("\\REGISTRY\\MACHINE\\X", 0);
    context.SetValueType(c.type);
    context.SetIntegerValue(c.number);
    context.SetStringValue(c.text);
    context.SetBinaryValue(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(ValueDataText(context), c.want) << "type " << c.type;
  }
}
