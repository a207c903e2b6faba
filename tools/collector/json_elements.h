// Splitting a JSON array into its elements' texts, for the collector's output file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::collector {

// The elements of `body` when it is one valid JSON array (UTF-8 checked, nothing after it), each
// as one line: the element's own text, byte for byte, when it holds no line break, else its
// compact form. std::nullopt when `body` is not a JSON array.
std::optional<std::vector<std::string>> ArrayElementLines(std::string_view body);

// The string member "event_id" of the JSON object `element`; "" when it has none (not an object,
// no such member, not a string, or an empty one).
std::string EventIdOf(const std::string& element);

}  // namespace oskel::collector
