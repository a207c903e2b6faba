// Reading JSON back: the merge of a file's detail record into an event's fields object, and the
// rewrite of a stored envelope. Member order and duplicate keys are kept; numbers, true, false and
// null keep their text; strings are quoted again by the JSON text rules (json_text.h) and the
// result is compact. None of these throws; every failure is std::nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oskel::json {

// The members of object `first`, in order, followed by the members of object `second`, in order,
// written by the JSON text rules (json_text.h). Nothing is replaced: a key both hold occurs twice.
// std::nullopt when either text is not a JSON object.
std::optional<std::string> MergeObjects(std::string_view first, std::string_view second);

// `envelope` (a JSON object) rewritten by the JSON text rules with its members "fields" removed
// (every one, should the key occur twice) and a member "fields" holding `fields_json` (a JSON
// object, rewritten too) appended last. std::nullopt when either text is not a JSON object.
std::optional<std::string> ReplaceFields(std::string_view envelope, std::string_view fields_json);

// The first member `key` of object `json`. MemberText: the compact JSON text of its value, which
// must be an object or an array. MemberString: the plain text of its value, which must be a
// string (escapes decoded, so it may hold any byte, NUL included). std::nullopt when `json` is not
// an object, has no such member, or the value has another kind.
std::optional<std::string> MemberText(std::string_view json, std::string_view key);
std::optional<std::string> MemberString(std::string_view json, std::string_view key);

}  // namespace oskel::json
