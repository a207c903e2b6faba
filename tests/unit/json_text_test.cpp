/*
 * Checks the JSON writer's string quoting, its re-escaping of stored JSON texts, compact string
 * objects and the alert envelope, each against exact expected text. StrictParse and ReadBack are
 * the shared check. Every literal produced by Quote, AppendJsonText, StringObject or AlertEnvelope
 * must parse with RapidJSON's UTF-8 validation on and leave no byte unread. The table cases pin
 * the escaping rules and the replacement of ill-formed UTF-8 by U+FFFD. The exhaustive and random
 * tests make sure no byte value or position gets around those rules. For each case, the decoded
 * text must also equal ValidUtf8 of the raw input, which ties Quote to that function.
 */
#include "json/json_text.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <cstdio>
#include <random>
#include <string>

#include "json/utf8.h"

namespace {

using oskel::json::AlertEnvelope;
using oskel::json::Quote;
using oskel::json::StringObject;
using oskel::json::TStringObject;

// UTF-8 encoding of U+FFFD, which is what each ill-formed subpart of an input becomes in the
// expected literals and decoded texts.
const std::string kFFFD = "\xEF\xBF\xBD";

// Parses `json` with RapidJSON's strict settings (UTF-8 checked, no extensions) into `doc`.
::testing::AssertionResult StrictParse(const std::string& json, rapidjson::Document& doc) {
  // MemoryStream reads by size, so an embedded NUL does not end the input early, and Tell()
  // afterwards shows how far the parser got.
  rapidjson::MemoryStream stream(json.data(), json.size());
  // kParseValidateEncodingFlag makes invalid UTF-8 inside a string a parse error, so a literal
  // that passes carries only well-formed UTF-8.
  doc.ParseStream<rapidjson::kParseValidateEncodingFlag>(stream);
  if (doc.HasParseError()) {
    // The failure carries RapidJSON's English message and the byte offset, so a broken literal
    // shows where it goes wrong.
    return ::testing::AssertionFailure()
           << rapidjson::GetParseError_En(doc.GetParseError()) << " at " << doc.GetErrorOffset();
  }
  // Requires the parser to have consumed every byte, so the whole input is one JSON value with
  // nothing left unread.
  if (stream.Tell() != json.size()) return ::testing::AssertionFailure() << "text after the value";
  return ::testing::AssertionSuccess();
}

// The string a strict parser reads back from a quoted literal.
std::string ReadBack(const std::string& literal) {
  rapidjson::Document doc;
  // A helper returning a value cannot use ASSERT_*, so the failure is recorded with EXPECT and a
  // sentinel that no case decodes to is returned below.
  EXPECT_TRUE(StrictParse(literal, doc)) << literal;
  if (doc.HasParseError() || !doc.IsString()) return "<not a string>";
  return std::string(doc.GetString(), doc.GetStringLength());
}

// One quoting case. The literal must match byte for byte, and the decoded text is checked both
// against a strict parse of that literal and against ValidUtf8 of the input.
struct QuoteCase {
  const char* name;
  std::string input;
  std::string literal;  // exact output of Quote
  std::string decoded;  // what a strict parser reads back from it
};

std::vector<QuoteCase> QuoteCases() {
  using std::string;
  // Groups in order: ASCII escapes (the slash is escaped, single quotes are not), characters
  // escaped for line-splitting readers, multibyte text copied raw, then ill-formed input where
  // each replaced subpart shows as one U+FFFD, so an overlong 2-byte form yields two.
  return {
      {"empty", "", R"("")", ""},
      {"plain", "notepad.exe", R"("notepad.exe")", "notepad.exe"},
      {"single quotes stay", "O'Brien's notes.txt", R"("O'Brien's notes.txt")",
       "O'Brien's notes.txt"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")", R"(say "hi")"},
      {"backslash", R"(C:\Windows\notepad.exe)", R"("C:\\Windows\\notepad.exe")",
       R"(C:\Windows\notepad.exe)"},
      {"slash", "/usr/bin/x", R"("\/usr\/bin\/x")", "/usr/bin/x"},
      {"named controls", "a\bb\tc\nd\fe\rf", R"("a\bb\tc\nd\fe\rf")", "a\bb\tc\nd\fe\rf"},
      {"other controls", "\x01\x1F\x0B\x1B", R"("\u0001\u001F\u000B\u001B")", "\x01\x1F\x0B\x1B"},
      {"embedded NUL", string("a\0b", 3), R"("a\u0000b")", string("a\0b", 3)},
      // Allowed raw by JSON, escaped all the same: readers that split lines at NEL, LS or PS
      // (and the log, which keeps every entry one line) would cut the text there.
      {"DEL escaped", "a\x7F", R"("a\u007F")", "a\x7F"},
      {"C1 controls escaped", "\xC2\x80\xC2\x85x\xC2\x9F", R"("\u0080\u0085x\u009F")",
       "\xC2\x80\xC2\x85x\xC2\x9F"},
      {"U+00A0 copied", "\xC2\xA0", "\"\xC2\xA0\"", "\xC2\xA0"},
      {"tilde copied", "~", R"("~")", "~"},
      {"U+00E9", "caf\xC3\xA9", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"U+20AC", "\xE2\x82\xAC", "\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
      {"emoji", "\xF0\x9F\x98\x80!", "\"\xF0\x9F\x98\x80!\"", "\xF0\x9F\x98\x80!"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
      {"U+2028 and U+2029 escaped", "\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")",
       "\xE2\x80\xA8|\xE2\x80\xA9"},
      {"U+2027 and U+202A copied", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"",
       "\xE2\x80\xA7\xE2\x80\xAA"},
      {"escape next to UTF-8", "\xC3\xA9\n\xC3\xA9", "\"\xC3\xA9\\n\xC3\xA9\"",
       "\xC3\xA9\n\xC3\xA9"},
      // Invalid UTF-8: each maximal ill-formed subpart becomes one U+FFFD, the rest is kept.
      {"stray continuation", "a\x80z", "\"a" + kFFFD + "z\"", "a" + kFFFD + "z"},
      {"FF byte", "\xFF", "\"" + kFFFD + "\"", kFFFD},
      {"Latin-1 e acute", "caf\xE9", "\"caf" + kFFFD + "\"", "caf" + kFFFD},
      {"cut 2-byte at end", "x\xC3", "\"x" + kFFFD + "\"", "x" + kFFFD},
      {"cut 3-byte before ASCII",
       "\xE2\x82"
       "A",
       "\"" + kFFFD + "A\"", kFFFD + "A"},
      {"cut 4-byte before quote", "\xF0\x9F\x98\"", "\"" + kFFFD + "\\\"\"", kFFFD + "\""},
      {"cut sequence before escape", "\xC3\\", "\"" + kFFFD + "\\\\\"", kFFFD + "\\"},
      {"overlong slash", "\xC0\xAF", "\"" + kFFFD + kFFFD + "\"", kFFFD + kFFFD},
      {"overlong 3-byte NUL", "\xE0\x80\x80", "\"" + kFFFD + kFFFD + kFFFD + "\"",
       kFFFD + kFFFD + kFFFD},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", "\"" + kFFFD + kFFFD + kFFFD + kFFFD + "\"",
       kFFFD + kFFFD + kFFFD + kFFFD},
      {"encoded surrogate", "\xED\xA0\x80", "\"" + kFFFD + kFFFD + kFFFD + "\"",
       kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + kFFFD + kFFFD + kFFFD + kFFFD + "\"",
       kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 lead", "\xF5\x80", "\"" + kFFFD + kFFFD + "\"", kFFFD + kFFFD},
      {"valid after invalid", "\xC3\xC3\xA9", "\"" + kFFFD + "\xC3\xA9\"", kFFFD + "\xC3\xA9"},
  };
}

// Three checks per case: the exact bytes of Quote, what a strict parser decodes from them, and
// that ValidUtf8 of the raw input gives that same text.
TEST(JsonQuote, TrickyStringsGiveExactValidJson) {
  for (const QuoteCase& c : QuoteCases()) {
    // Tags each failure with the case name, since every case runs inside this one test.
    SCOPED_TRACE(c.name);
    const std::string literal = Quote(c.input);
    EXPECT_EQ(literal, c.literal);
    EXPECT_EQ(ReadBack(literal), c.decoded);
    EXPECT_EQ(oskel::json::ValidUtf8(c.input), c.decoded);
  }
}

TEST(JsonQuote, EveryControlCharacterIsEscaped) {
  const std::string named[32] = {"", "",    "",    "",    "", "",    "",
                                 "", "\\b", "\\t", "\\n", "", "\\f", "\\r"};
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    const std::string in(1, static_cast<char>(c));
    char generic[8];
    std::snprintf(generic, sizeof generic, "\\u%04X", c);
    const std::string literal = Quote(in);
    EXPECT_EQ(literal, "\"" + (named[c].empty() ? std::string(generic) : named[c]) + "\"");
    EXPECT_EQ(ReadBack(literal), in);
  }
}

// The plain-ASCII fast path reads several bytes at once: every byte value, alone at every position
// of a plain text, must be treated as it is when it stands alone.
TEST(JsonQuote, EveryByteAtEveryPositionOfPlainText) {
  const std::string plain = "abcdefghijklmnopq";
  for (int b = 0; b < 256; ++b) {
    // Quoting a single byte gives the reference form for that byte, whatever it is; for example
    // 0xFF turns into U+FFFD.
    const std::string alone = Quote(std::string(1, static_cast<char>(b)));
    // Drops the surrounding quotes so only the escaped or replaced form of the byte is spliced in;
    // byte 0x22 gives \" here.
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string in = plain;
      in[at] = static_cast<char>(b);
      // Replacing one letter must change only that spot. The expected literal is the plain text
      // with the lone byte's form at the same offset, checked at all 17 offsets.
      const std::string want = "\"" + plain.substr(0, at) + inner + plain.substr(at + 1) + "\"";
      // ASSERT stops at the first mismatch; otherwise one wrong rule would fail thousands of byte
      // and position pairs.
      ASSERT_EQ(Quote(in), want) << "byte " << b << " at " << at;
    }
  }
}

// A JSON text stored raw by an earlier writer goes out as this writer writes it: the characters
// it escapes are escaped wherever they stand in strings, and the value read back is the same.
TEST(JsonText, StoredTextsGetTheWritersEscapesAndKeepTheirValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"b"})"},
      {"{\"k\x7F\":\"\xC2\x85\xC3\xA9\xE2\x80\xA8\\u0085\"}",
       "{\"k\\u007F\":\"\\u0085\xC3\xA9\\u2028\\u0085\"}"},
      {"[\"\xE2\x80\xA9\",1,\"\xE2\x82\xAC\"]", "[\"\\u2029\",1,\"\xE2\x82\xAC\"]"},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that AppendJsonText appends after existing content.
    std::string out = "x";
    oskel::json::AppendJsonText(out, c.in);
    EXPECT_EQ(out, "x" + c.out);
    rapidjson::Document before, after;
    ASSERT_TRUE(StrictParse(c.in, before));
    ASSERT_TRUE(StrictParse(c.out, after));
    // Document equality compares parsed values, so the re-escaped text must carry the same keys
    // and strings as the stored one.
    EXPECT_TRUE(before == after) << c.out;
  }
}

TEST(JsonQuote, AppendsToWhatIsThere) {
  std::string out = "x:";
  // Appends after the existing prefix, escaping the slash just as Quote does.
  oskel::json::AppendQuoted(out, "a/b");
  EXPECT_EQ(out, R"(x:"a\/b")");
}

// Random bytes, weighted towards the ones the rules treat specially: whatever comes in, the
// output is strict JSON, and valid UTF-8 input reads back unchanged.
TEST(JsonQuote, RandomBytesAlwaysGiveStrictJson) {
  const unsigned char interesting[] = {0x00, 0x08, 0x1F, '"',  '\\', '/',  0x7F, 0x80, 0xBF, 0xC0,
                                       0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 'a'};
  // Fixed seed, so every run draws the same 3000 inputs and a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    // Lengths 0..23, so empty inputs and sequences cut off at the end are both drawn.
    std::string in(rng() % 24, '\0');
    for (char& ch : in) {
      // One draw picks the source and another the byte, so about half the bytes come from the list
      // and the rest are uniform over 0..255.
      ch = static_cast<char>(rng() % 2 ? interesting[rng() % sizeof interesting] : rng() % 256);
    }
    const std::string literal = Quote(in);
    rapidjson::Document doc;
    // PrintToString shows the input with escapes, which the message needs since it may hold any
    // byte.
    ASSERT_TRUE(StrictParse(literal, doc)) << testing::PrintToString(in);
    ASSERT_TRUE(doc.IsString());
    const std::string back(doc.GetString(), doc.GetStringLength());
    // Compared with ValidUtf8 of the input, which the table cases expect to keep valid text as it
    // is and to replace ill-formed parts with U+FFFD.
    EXPECT_EQ(back, oskel::json::ValidUtf8(in)) << testing::PrintToString(in);
  }
}

TEST(JsonStringObject, WritesCompactObjectsInOrder) {
  // An object with no members still prints as {}.
  EXPECT_EQ(TStringObject().Text(), "{}");
  EXPECT_EQ(StringObject({{"a", "1"}}), R"({"a":"1"})");
  // Duplicate keys are kept and members stay in the order given, unsorted.
  EXPECT_EQ(StringObject({{"b", "2"}, {"a", "1"}, {"b", "3"}}), R"({"b":"2","a":"1","b":"3"})");
  // Keys are quoted with the same rules as values.
  EXPECT_EQ(StringObject({{"k\"/", "v\n"}}), R"({"k\"\/":"v\n"})");

  // Text() can be called between Add calls; each call gives the object closed as it stands.
  TStringObject o;
  o.Add("x", "1");
  EXPECT_EQ(o.Text(), R"({"x":"1"})");
  o.Add("y", "");
  EXPECT_EQ(o.Text(), R"({"x":"1","y":""})");  // Text() leaves the object open for more
}

TEST(JsonEnvelope, FileEventGolden) {
  // Every field value is a string, so even pid comes out quoted.
  const std::string fields = StringObject({{"extention", ".txt"},
                                           {"file_name", "b.txt"},
                                           {"file_path", R"(C:\Users\a\b.txt)"},
                                           {"pid", "4242"}});
  EXPECT_EQ(fields, R"({"extention":".txt","file_name":"b.txt","file_path":"C:\\Users\\a\\b.txt",)"
                    R"("pid":"4242"})");
  // fields is an already-written JSON object and goes in unquoted, after three quoted header
  // members in fixed order.
  const std::string envelope = AlertEnvelope("2024-03-01 09:05:07", "File", "Write", fields);
  EXPECT_EQ(envelope,
            R"({"alert_time":"2024-03-01 09:05:07","object":"File","action":"Write","fields":)"
            R"({"extention":".txt","file_name":"b.txt","file_path":"C:\\Users\\a\\b.txt",)"
            R"("pid":"4242"}})");
  rapidjson::Document doc;
  ASSERT_TRUE(StrictParse(envelope, doc));
  // Parsing back undoes the doubled backslashes of the path.
  EXPECT_STREQ(doc["fields"]["file_path"].GetString(), R"(C:\Users\a\b.txt)");
}

TEST(JsonEnvelope, ProcessEventWithHostileCommandLineGolden) {
  // Holds a quote, a slash, a backslash, CR LF, a control byte and a lone 0xFF, so every escaping
  // and replacement rule shows up in one field.
  const std::string cmd = std::string("cmd /c \"echo a\\b\"\r\n\x01") + "\xFF";
  const std::string fields = StringObject(
      {{"command_line", cmd}, {"pid", "4"}, {"user", "Unix User\\r\xC3\xA9mi"}, {"ppid", "nil"}});
  const std::string envelope = AlertEnvelope("2024-12-31 23:59:59", "Process", "Create", fields);
  EXPECT_EQ(envelope,
            "{\"alert_time\":\"2024-12-31 23:59:59\",\"object\":\"Process\",\"action\":\"Create\","
            "\"fields\":{\"command_line\":\"cmd \\/c \\\"echo a\\\\b\\\"\\r\\n\\u0001" +
                kFFFD +
                "\",\"pid\":\"4\",\"user\":\"Unix User\\\\r\xC3\xA9mi\",\"ppid\":\"nil\"}}");
  rapidjson::Document doc;
  ASSERT_TRUE(StrictParse(envelope, doc));
  // Only the trailing 0xFF differs from the input, decoded as U+FFFD.
  EXPECT_EQ(doc["fields"]["command_line"].GetString(), oskel::json::ValidUtf8(cmd));
}

TEST(JsonEnvelope, AlertFieldsAreQuotedFieldsTextIsNot) {
  // Only fields is inserted verbatim; the header values go through full quoting, giving \", \/ and
  // \\.
  EXPECT_EQ(AlertEnvelope("t\"", "O/", "A\\", "{}"),
            R"({"alert_time":"t\"","object":"O\/","action":"A\\","fields":{}})");
}

}  // namespace
