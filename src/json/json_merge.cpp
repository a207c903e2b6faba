/*
 * Combines and queries JSON objects one member level deep. Each function splits its inputs with
 * ReadMembers, then writes the members back into a new object with AppendMembers or looks one
 * member up by key.
 */
#include "json/json_merge.h"

#include "json/json_reader.h"

namespace oskel::json {

namespace {

// A linear scan returns the first member with this key; the pointer points into `members` and is
// valid only while that vector lives.
const RMember* FindFirst(const std::vector<RMember>& members, std::string_view key) {
  for (const RMember& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> MergeObjects(std::string_view first, std::string_view second) {
  auto a = ReadMembers(first);
  if (!a) return std::nullopt;
  auto b = ReadMembers(second);
  if (!b) return std::nullopt;
  std::string out = "{";
  AppendMembers(out, *a);
  // AppendMembers adds the comma between the lists itself, since out no longer ends in '{' once
  // `a` wrote a member; with `a` empty none is added.
  AppendMembers(out, *b);
  out += '}';
  return out;
}

std::optional<std::string> ReplaceFields(std::string_view envelope, std::string_view fields_json) {
  auto members = ReadMembers(envelope);
  if (!members) return std::nullopt;
  auto fields = ReadMembers(fields_json);
  if (!fields) return std::nullopt;
  std::erase_if(*members, [](const RMember& m) { return m.key == "fields"; });
  std::string out = "{";
  AppendMembers(out, *members);
  // A size over 1 means a member follows '{', so "{}" with fields {"x":1} gives
  // {"fields":{"x":1}}.
  if (out.size() > 1) out += ',';
  out += "\"fields\":{";
  AppendMembers(out, *fields);
  out += "}}";
  return out;
}

std::optional<std::string> MemberText(std::string_view json, std::string_view key) {
  auto members = ReadMembers(json);
  if (!members) return std::nullopt;
  const RMember* m = FindFirst(*members, key);
  if (m == nullptr || (m->kind != TValueKind::kObject && m->kind != TValueKind::kArray)) {
    return std::nullopt;
  }
  return m->text;
}

std::optional<std::string> MemberString(std::string_view json, std::string_view key) {
  auto members = ReadMembers(json);
  if (!members) return std::nullopt;
  const RMember* m = FindFirst(*members, key);
  if (m == nullptr || m->kind != TValueKind::kString) return std::nullopt;
  return m->plain;
}

}  // namespace oskel::json
