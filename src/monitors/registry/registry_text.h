// The registry unit's text functions. Texts are UTF-8; none of these functions throws, and an
// absent or empty input gives an empty result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::registry {

using ByteArray = std::vector<uint8_t>;

// The sixteen upper-case hex digits, indexed by a 4-bit value.
inline constexpr char Hex[17] = "0123456789ABCDEF";

// `text` upper-cased: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters get their
// capitals (each keeps its UTF-8 length); every other byte is kept as it is.
std::string UpperCaseText(std::string_view text);

// True when S begins with SubS, case ignored; false when either is empty.
bool StringStartsWith(std::string_view S, std::string_view SubS);

// True when `text` holds `part`, case ignored; an empty text never holds and is never held.
bool TextContains(std::string_view text, std::string_view part);

// A kernel key name (\REGISTRY\MACHINE\..., \REGISTRY\USER\...) in its short form under HKLM or
// HKU; a name under neither root comes back unchanged.
std::string NtKeyNameToWinApiKeyName(std::string_view KeyName);

// The first min(Size, MaxSize) bytes as upper-case hex pairs separated by single spaces, followed
// directly by "..." when bytes were left out.
std::string DumpBinaryValue(const uint8_t* Data, int32_t Size, int32_t MaxSize);
std::string DumpBinaryValue(const ByteArray& Data, int32_t MaxSize);

// A copy of S with every character Original replaced by ReplaceWith.
std::string StringReplace(std::string_view S, char32_t Original, char32_t ReplaceWith);

}  // namespace oskel::registry
