#include "json/json_merge.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <optional>
#include <random>
#include <string>

#include "json/json_text.h"

namespace {

using oskel::json::MemberString;
using oskel::json::MemberText;
using oskel::json::MergeObjects;
using oskel::json::ReplaceFields;

struct MergeCase {
  const char* name;
  std::string first;
  std::string second;
  std::string merged;
};

TEST(JsonMerge, KeepsOrderDuplicatesAndValueText) {
  const MergeCase cases[] = {
      {"disjoint", R"({"a":"1"})", R"({"b":"2"})", R"({"a":"1","b":"2"})"},
      {"shared key occurs twice, first object's first", R"({"md5_hash":"x","pid":"1"})",
       R"({"md5_hash":"y"})", R"({"md5_hash":"x","pid":"1","md5_hash":"y"})"},
      {"duplicates inside one object kept", R"({"a":"1","a":"2"})", R"({"a":"3"})",
       R"({"a":"1","a":"2","a":"3"})"},
      {"empty first", "{}", R"({"b":"2"})", R"({"b":"2"})"},
      {"empty second", R"({"a":"1"})", "{}", R"({"a":"1"})"},
      {"both empty", "{}", "{}", "{}"},
      {"number text kept", R"({"n":1.50,"e":1E+5,"z":-0,"big":123456789012345678901234567890})",
       R"({"f":0.1000})",
       R"({"n":1.50,"e":1E+5,"z":-0,"big":123456789012345678901234567890,"f":0.1000})"},
      {"literals kept", R"({"t":true,"f":false,"n":null})", R"({"a":[true,null]})",
       R"({"t":true,"f":false,"n":null,"a":[true,null]})"},
      {"nested objects and arrays", R"({"o":{"x":[1,"a",{"y":null},[]],"z":{}},"arr":[]})",
       R"({"p":[[{}],{"q":[1,2]}]})",
       R"({"o":{"x":[1,"a",{"y":null},[]],"z":{}},"arr":[],"p":[[{}],{"q":[1,2]}]})"},
      {"whitespace dropped", " {\n \"a\" : [ 1 , 2 ] ,\t\"b\" : { \"c\" : \"d e\" } }\r\n", "{ }",
       R"({"a":[1,2],"b":{"c":"d e"}})"},
      {"strings quoted again by our rules",
       R"({"p":"C:\\x\/y/z","u":"\u00e9\u0001\u001f","t":"\t","q":"\""})", R"({"k/":"a"})",
       "{\"p\":\"C:\\\\x\\/y\\/z\",\"u\":\"\xC3\xA9\\u0001\\u001F\",\"t\":\"\\t\",\"q\":\"\\\"\","
       "\"k\\/\":\"a\"}"},
      {"escaped surrogate pair becomes UTF-8", R"({"e":"\ud83d\ude00"})", "{}",
       "{\"e\":\"\xF0\x9F\x98\x80\"}"},
      {"escaped NUL kept escaped", R"({"n":"a\u0000b"})", "{}", R"({"n":"a\u0000b"})"},
      {"raw UTF-8 copied, DEL escaped", "{\"u\":\"\xC3\xA9\x7F\"}", "{}",
       "{\"u\":\"\xC3\xA9\\u007F\"}"},
      {"invalid UTF-8 in a string becomes U+FFFD", "{\"b\":\"a\xFF\"}", "{\"\xC0\":\"\"}",
       "{\"b\":\"a\xEF\xBF\xBD\",\"\xEF\xBF\xBD\":\"\"}"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> merged = MergeObjects(c.first, c.second);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(*merged, c.merged);
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(merged->data(), merged->size());
    EXPECT_FALSE(doc.HasParseError()) << *merged;
  }
}

// Texts that are not exactly one JSON object.
const std::string kNotObjects[] = {
    "",
    "   ",
    "[]",
    R"(["a"])",
    R"("text")",
    "1",
    "null",
    "true",
    "{",
    "}",
    R"({"a":})",
    R"({"a":"1",})",
    R"({"a":[1,]})",
    R"({"a" "1"})",
    R"({a:"1"})",
    "{'a':'1'}",
    R"({"a":"1"}{"b":"2"})",
    R"({"a":"1"} x)",
    std::string("{}\0{}", 5),
    std::string("{\"a\":\"1\"}\0", 10),
    std::string("{\"a\":\"x\0y\"}", 11),  // a raw NUL is not allowed inside a string
    R"({"a":NaN})",
    R"({"a":01})",
    R"({"a":1.})",
    "/*c*/{}",
    "{\"a\":\"raw\ttab\"}",
    R"({"a":"bad \x escape"})",
    R"({"a":"\ud800"})",
    R"({"a":[{"b":1}})",
};

TEST(JsonMerge, NotAnObjectGivesNothing) {
  const std::string ok = R"({"a":"1"})";
  for (const std::string& bad : kNotObjects) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_EQ(MergeObjects(bad, ok), std::nullopt);
    EXPECT_EQ(MergeObjects(ok, bad), std::nullopt);
    EXPECT_EQ(ReplaceFields(bad, ok), std::nullopt);
    EXPECT_EQ(ReplaceFields(ok, bad), std::nullopt);
    EXPECT_EQ(MemberText(bad, "a"), std::nullopt);
    EXPECT_EQ(MemberString(bad, "a"), std::nullopt);
  }
}

TEST(JsonMerge, TextsThatCannotBeKeptExactlyAreRepairedOrRefused) {
  // A lone surrogate escape decodes to no character: it must not come out as an encoded surrogate.
  const std::optional<std::string> lone = MergeObjects(R"({"a":"x\udc00y"})", "{}");
  ASSERT_TRUE(lone);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(lone->data(), lone->size());
  EXPECT_FALSE(doc.HasParseError()) << *lone;
  EXPECT_NE(lone->find("\xEF\xBF\xBD"), std::string::npos);
  // A number out of a double's range would lose its text: refused, never changed.
  EXPECT_EQ(MergeObjects(R"({"a":1e400})", "{}"), std::nullopt);
  EXPECT_EQ(MergeObjects(R"({"a":)" + std::string(400, '9') + "}", "{}"), std::nullopt);
}

TEST(JsonMerge, DeepNestingNeitherCrashesNorLoses) {
  const int depth = 100000;
  const std::string deep = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(MergeObjects(deep, "{}"), deep);
  EXPECT_EQ(MemberText(deep, "a"), deep.substr(5, 2 * depth));
  EXPECT_EQ(MergeObjects(R"({"a":)" + std::string(depth, '['), "{}"), std::nullopt);
}

// Every object our writer produces reads back to exactly its own text.
TEST(JsonMerge, OurOwnTextReadsBackUnchanged) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    oskel::json::TStringObject object;
    for (int m = rng() % 6; m > 0; --m) {
      std::string key(rng() % 8, '\0'), value(rng() % 40, '\0');
      for (char& ch : key) ch = static_cast<char>(rng() % 256);
      for (char& ch : value) ch = static_cast<char>(rng() % 256);
      object.Add(key, value);
    }
    const std::string text = object.Text();
    EXPECT_EQ(MergeObjects(text, "{}"), text);
    EXPECT_EQ(MergeObjects("{}", text), text);
  }
}

TEST(JsonReplaceFields, PutsOneFieldsMemberLast) {
  const std::string fields = R"({"file_path":"C:\\a.txt","md5_hash":"AB"})";
  const struct {
    const char* name;
    std::string envelope;
    std::string out;
  } cases[] = {
      {"stored envelope",
       R"({"alert_time":"2024-03-01 09:05:07","object":"File","action":"Write",)"
       R"("fields":{"file_path":"C:\\a.txt"}})",
       R"({"alert_time":"2024-03-01 09:05:07","object":"File","action":"Write",)"
       R"("fields":{"file_path":"C:\\a.txt","md5_hash":"AB"}})"},
      {"fields not last moves last", R"({"fields":{},"object":"File"})",
       R"({"object":"File","fields":{"file_path":"C:\\a.txt","md5_hash":"AB"}})"},
      {"no fields member", R"({"object":"File"})",
       R"({"object":"File","fields":{"file_path":"C:\\a.txt","md5_hash":"AB"}})"},
      {"every fields member removed", R"({"fields":"x","object":"File","fields":[1]})",
       R"({"object":"File","fields":{"file_path":"C:\\a.txt","md5_hash":"AB"}})"},
      {"empty envelope", "{}", R"({"fields":{"file_path":"C:\\a.txt","md5_hash":"AB"}})"},
      {"envelope rewritten compactly", "{ \"a\" : \"x/y\" , \"fields\" : { } }",
       R"({"a":"x\/y","fields":{"file_path":"C:\\a.txt","md5_hash":"AB"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceFields(c.envelope, fields), c.out) << c.name;
  }
  EXPECT_EQ(ReplaceFields(R"({"object":"File"})", "{ }"), R"({"object":"File","fields":{}})");
}

TEST(JsonMemberAccess, FindsTheFirstMemberOfTheRightKind) {
  const std::string json =
      R"({"fields":{"file_path":"C:\\Users\\a\\b.txt"},"s":"O'Brien\n\u00e9","n":1.50,)"
      R"("arr":[1,{"x":"/"}],"dup":"first","dup":"second","nul":"a\u0000b","f\u0069le":"esc",)"
      R"("null":null,"obj_then_str":{},"obj_then_str":"later"})";
  const struct {
    const char* key;
    std::optional<std::string> text;
    std::optional<std::string> string;
  } cases[] = {
      {"fields", R"({"file_path":"C:\\Users\\a\\b.txt"})", std::nullopt},
      {"arr", R"([1,{"x":"\/"}])", std::nullopt},
      {"s", std::nullopt, "O'Brien\n\xC3\xA9"},
      {"n", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"dup", std::nullopt, "first"},
      {"nul", std::nullopt, std::string("a\0b", 3)},
      {"file", std::nullopt, "esc"},
      {"obj_then_str", "{}", std::nullopt},
      {"file_path", std::nullopt, std::nullopt},  // only nested, not a member of the root
      {"missing", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MemberText(json, c.key), c.text);
    EXPECT_EQ(MemberString(json, c.key), c.string);
  }
}

// The enrichment of a stored file event, step by step, as the store runs it.
TEST(JsonMerge, FileEventEnrichmentGolden) {
  using oskel::json::AlertEnvelope;
  using oskel::json::StringObject;
  const std::string path = R"(C:\Users\a\O'Brien "notes"/é.txt)";
  const std::string envelope = AlertEnvelope(
      "2024-03-01 09:05:07", "File", "Create",
      StringObject(
          {{"extention", ".txt"}, {"file_name", "é.txt"}, {"file_path", path}, {"pid", "77"}}));
  const std::optional<std::string> fields = MemberText(envelope, "fields");
  ASSERT_TRUE(fields);
  EXPECT_EQ(MemberString(*fields, "file_path"), path);
  const std::string detail = StringObject({{"company", ""}, {"pid", "dup"}, {"gid", "nil"}});
  const std::optional<std::string> merged = MergeObjects(*fields, detail);
  ASSERT_TRUE(merged);
  EXPECT_EQ(ReplaceFields(envelope, *merged),
            R"({"alert_time":"2024-03-01 09:05:07","object":"File","action":"Create","fields":)"
            R"({"extention":".txt","file_name":"é.txt",)"
            R"("file_path":"C:\\Users\\a\\O'Brien \"notes\"\/é.txt","pid":"77",)"
            R"("company":"","pid":"dup","gid":"nil"}})");
  // A failed detail record ("") is not an object: the caller keeps the fields it had.
  EXPECT_EQ(MergeObjects(*fields, ""), std::nullopt);
}

}  // namespace
