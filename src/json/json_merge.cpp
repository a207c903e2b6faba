// Placeholder: replaced by the JSON reader.
#include "json/json_merge.h"
namespace oskel::json {
std::optional<std::string> MergeObjects(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::string> ReplaceFields(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::string> MemberText(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::string> MemberString(std::string_view, std::string_view) { return std::nullopt; }
}  // namespace oskel::json
