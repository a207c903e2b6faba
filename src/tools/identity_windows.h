// Pieces of the Windows identity operations that tests reach directly.
#pragma once

#include <cstdint>
#include <string>

namespace oskel::win {

// The integrity level's word for the RID of a token's mandatory label: "Untrusted", "Low",
// "Medium", "High", "System" for the five exact values, "Unknown (<rid>)" for any other.
std::string IntegrityLevelText(uint32_t rid);

}  // namespace oskel::win
