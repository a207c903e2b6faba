// Reading a JSON object back one level deep: its members in order, duplicates kept, each value
// already rewritten by the JSON text rules (json_text.h). The merge and the envelope rewrite are
// built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::json {

enum class TValueKind { kObject, kArray, kString, kNumber, kLiteral /* true, false, null */ };

struct RMember {
  std::string key;  // the key's plain text (escapes decoded)
  TValueKind kind;
  std::string text;   // the value's JSON text: compact, strings quoted again by our rules,
                      // numbers, true, false and null as they were written ("1.50" stays 1.50)
  std::string plain;  // kString only: the string's plain text (escapes decoded)
};

// The members of the JSON object `json`, in order. std::nullopt when `json` is not exactly one
// JSON object (surrounding whitespace allowed): another kind of value, a syntax error, text after
// the object. Strings are not checked for UTF-8: invalid bytes pass through `plain` and become
// U+FFFD in `text`. Nesting depth is bounded only by memory; the parse does not recurse.
// Trap: RapidJSON range-checks numbers even when it keeps their text, so an object holding a
// number beyond a double's range (1e400, 400 digits) is refused rather than read.
std::optional<std::vector<RMember>> ReadMembers(std::string_view json);

// Appends `"key":value` for each member, joined by ',', with a leading ',' when `out` already
// ends in a member (that is, does not end in '{').
void AppendMembers(std::string& out, const std::vector<RMember>& members);

}  // namespace oskel::json
