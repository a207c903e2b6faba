// Reading JSON back: the merge of a file's detail record into an event's fields object, and the
// rewrite of a stored envelope. Member order and duplicate keys are kept; numbers keep their text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oskel::json {

// The members of object `first`, in order, followed by the members of object `second`, in order,
// written by the JSON text rules (json_text.h). Nothing is replaced: a key both hold occurs twice.
// std::nullopt when either text is not a JSON object.
std::optional<std::string> MergeObjects(std::string_view first, std::string_view second);

// `envelope` (a JSON object) rewritten by the JSON text rules with its member "fields" removed and
// a member "fields" holding `fields_json` (a JSON object) appended. std::nullopt when either text
// is not a JSON object.
std::optional<std::string> ReplaceFields(std::string_view envelope, std::string_view fields_json);

// The text of member `key` of object `json`: the JSON text of its value when `as_json` (objects,
// arrays), the plain string when the value is a string. std::nullopt when `json` is not an object,
// has no such member or the value has the wrong kind.
std::optional<std::string> MemberText(std::string_view json, std::string_view key);
std::optional<std::string> MemberString(std::string_view json, std::string_view key);

}  // namespace oskel::json
