// The text forms of the host record's fields. Pure functions: no OS, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/host_facts.h"

namespace oskel::inventory {

// The short-field rule: at most 255 characters are kept. Texts are UTF-8 and the cut never splits
// a character; a byte that is not part of a valid UTF-8 character is stored as '?' (the code
// page's replacement character).
inline constexpr size_t kShortFieldChars = 255;
std::string ShortField(std::string_view text);

// `bytes` in gibibytes, rounded to at most four significant digits and at most two decimal places,
// written with exactly two decimals and the thousands grouped by three: 17179869184 -> "16.00",
// 1099511627776 -> "1,024.00" ("1.024,00" with a comma as decimal and a dot as thousands).
std::string FormatGiB(std::uint64_t bytes, const RNumberFormat& format);

// "<load>% memory in use {Total: <total>Gb}".
std::string RamText(int load_percent, std::string_view total_ram);

// Free and total bytes as whole gibibytes (remainders dropped): "35/237 Gb".
std::string SizeDiskText(std::uint64_t free_bytes, std::uint64_t total_bytes);

// " KB1; KB2": a blank before each identifier, joined by ";"; "" for none.
std::string HotFixText(const std::vector<std::string>& ids);

// A JSON array of the non-empty names, in order: ["A","B"]; "[]" for none.
std::string SoftwareArray(const std::vector<std::string>& names);

// "<product>[ Service Pack <n>] (Version <major>.<minor>, Build <build>, 64-bit Edition)".
std::string OsVersionText(const ROsVersion& v);

}  // namespace oskel::inventory
