// UTF-8 checking and the UTF-16 to UTF-8 conversion. Every text the sensor writes is valid UTF-8;
// what is not (a byte sequence from a file name, a lone surrogate from a wide API) becomes U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace oskel::json {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct RUtf8Sequence {
  std::size_t length;  // bytes taken from the input, at least 1
  bool valid;          // a whole well-formed character (no overlong form, surrogate or > U+10FFFF)
};

// The sequence that starts at text[at] (at < text.size()). An invalid sequence covers its maximal
// well-formed prefix, so replacing each invalid sequence by one U+FFFD follows the Unicode
// recommendation (the same count of U+FFFD as browsers and ICU produce).
RUtf8Sequence ScanUtf8Sequence(std::string_view text, std::size_t at);

// `text` with each invalid sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// Whether `text` is valid UTF-8 throughout.
bool IsValidUtf8(std::string_view text);

// A reversible UTF-8 form of bytes that may not be UTF-8 (a Linux file name): every byte of an
// invalid sequence and every '%' written as "%XX" (upper-case hex), valid characters as they are.
// Two different byte strings never give the same text.
std::string PercentEscapeInvalidUtf8(std::string_view bytes);
// The bytes of a text PercentEscapeInvalidUtf8 made; std::nullopt when a '%' is not followed by two
// hex digits.
std::optional<std::string> PercentUnescape(std::string_view text);

// UTF-16 (as from the Windows wide APIs) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace oskel::json
