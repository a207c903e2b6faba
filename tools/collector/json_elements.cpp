/*
 * Turns a JSON array body into one text line per element. rapidjson first validates the whole body
 * and counts its elements, then a hand scan finds each element's raw byte range, so an element is
 * kept exactly as it was sent. Only elements that span line breaks are serialized again from the
 * parsed tree, in compact form. EventIdOf parses one such line and reads its string "event_id".
 */
#include "json_elements.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace oskel::collector {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the value that starts at `at` in text already known to be valid JSON: the first
// ',' or ']' outside strings at nesting depth 0.
size_t ValueEnd(std::string_view text, size_t at) {
  int depth = 0;
  bool in_string = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 is the outer array's ']', which ends the last element.
      if (depth == 0) return at;
      --depth;
    } else if (c == ',' && depth == 0) {
      return at;
    }
  }
  return at;
}

std::string Compact(const rapidjson::Value& v) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  v.Accept(writer);
  return std::string(out.GetString(), out.GetSize());
}

}  // namespace

std::optional<std::vector<std::string>> ArrayElementLines(std::string_view body) {
  // An embedded NUL would cut the c_str() parse short, so such bodies are refused outright.
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(body);
  rapidjson::Document d;
  // Iterative parsing keeps deeply nested input from exhausting the stack.
  d.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.c_str());
  if (d.HasParseError() || !d.IsArray()) return std::nullopt;

  std::vector<std::string> lines;
  // After a successful parse only blanks can come before the outer '[', so the first '[' opens the
  // array.
  size_t at = text.find('[') + 1;
  for (rapidjson::SizeType i = 0; i < d.Size(); ++i) {
    while (IsBlank(text[at])) ++at;
    const size_t end = ValueEnd(text, at);
    size_t last = end;
    while (last > at && IsBlank(text[last - 1])) --last;
    std::string element = text.substr(at, last - at);
    // Compact output has no layout whitespace, and line breaks inside strings are written escaped,
    // so the element stays on one line.
    if (element.find_first_of("\r\n") != std::string::npos) element = Compact(d[i]);
    lines.push_back(std::move(element));
    at = end + 1;  // past the ','
  }
  return lines;
}

std::string EventIdOf(const std::string& element) {
  rapidjson::Document d;
  d.Parse(element.c_str(), element.size());
  if (d.HasParseError() || !d.IsObject()) return "";
  const auto it = d.FindMember("event_id");
  if (it == d.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace oskel::collector
