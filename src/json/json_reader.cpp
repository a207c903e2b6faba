#include "json/json_reader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "json/json_text.h"

namespace oskel::json {

namespace {

// SAX handler that splits the root object into members and writes every nested value compactly
// into its member's text. Returning false from a callback stops the parse with an error.
class TMemberSplitter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TMemberSplitter> {
 public:
  std::vector<RMember> members;

  bool Null() { return Scalar(TValueKind::kLiteral, "null"); }
  bool Bool(bool b) { return Scalar(TValueKind::kLiteral, b ? "true" : "false"); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return Scalar(TValueKind::kNumber, std::string_view(str, length));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    std::string_view s(str, length);
    if (!BeginValue(TValueKind::kString)) return false;
    AppendQuoted(members.back().text, s);
    if (open_.empty()) members.back().plain.assign(s);
    return true;
  }
  bool StartObject() { return Open(TValueKind::kObject, '{'); }
  bool EndObject(rapidjson::SizeType) { return Close('}'); }
  bool StartArray() { return Open(TValueKind::kArray, '['); }
  bool EndArray(rapidjson::SizeType) { return Close(']'); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    std::string_view key(str, length);
    if (open_.empty()) {
      members.push_back(RMember{std::string(key), TValueKind::kLiteral, {}, {}});
      return true;
    }
    std::string& text = members.back().text;
    if (!open_.back().first) text += ',';
    open_.back().first = false;
    AppendQuoted(text, key);
    text += ':';
    return true;
  }

 private:
  struct ROpen {
    bool is_array;
    bool first;
  };

  // Called before every value. The root must be an object; a value directly in the root is a
  // member's value and fixes its kind; a value in an array needs a ',' before all but the first.
  bool BeginValue(TValueKind kind) {
    if (!in_root_) return false;
    if (open_.empty()) {
      members.back().kind = kind;
    } else if (open_.back().is_array) {
      if (!open_.back().first) members.back().text += ',';
      open_.back().first = false;
    }
    return true;
  }
  bool Scalar(TValueKind kind, std::string_view text) {
    if (!BeginValue(kind)) return false;
    members.back().text += text;
    return true;
  }
  bool Open(TValueKind kind, char bracket) {
    if (!in_root_) {
      if (kind != TValueKind::kObject) return false;
      in_root_ = true;
      return true;
    }
    if (!BeginValue(kind)) return false;
    members.back().text += bracket;
    open_.push_back({kind == TValueKind::kArray, true});
    return true;
  }
  bool Close(char bracket) {
    if (open_.empty()) return true;  // the root object ends
    members.back().text += bracket;
    open_.pop_back();
    return true;
  }

  bool in_root_ = false;
  std::vector<ROpen> open_;  // containers open below the root
};

}  // namespace

std::optional<std::vector<RMember>> ReadMembers(std::string_view json) {
  // Numbers as text keeps "1.50" and 20-digit ids exactly; the iterative parser keeps a hostile
  // nesting depth off the call stack.
  constexpr unsigned kFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream stream(json.data(), json.size());
  rapidjson::Reader reader;
  TMemberSplitter splitter;
  if (reader.Parse<kFlags>(stream, splitter).IsError()) return std::nullopt;
  // The stream reads a NUL byte as the end, so "{}\0..." parses: it must have reached the true end.
  if (stream.Tell() != json.size()) return std::nullopt;
  return std::move(splitter.members);
}

void AppendMembers(std::string& out, const std::vector<RMember>& members) {
  for (const RMember& m : members) {
    if (!out.empty() && out.back() != '{') out += ',';
    AppendQuoted(out, m.key);
    out += ':';
    out += m.text;
  }
}

}  // namespace oskel::json
