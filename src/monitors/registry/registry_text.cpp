/*
 * Case-insensitive matching and formatting helpers for registry text. UpperCaseText folds both
 * sides of StringStartsWith and TextContains to capitals without changing byte lengths, and
 * NtKeyNameToWinApiKeyName builds on StringStartsWith. DumpBinaryValue and StringReplace format
 * captured value data. UpperCaseText decodes only two-byte UTF-8 sequences and maps them through
 * UpperTwoByte, while StringReplace encodes its characters with AppendUtf8.
 */
#include "monitors/registry/registry_text.h"

#include <algorithm>

namespace oskel::registry {

namespace {

constexpr std::string_view kMachineRoot = "\\Registry\\Machine\\";
constexpr std::string_view kUserRoot = "\\Registry\\User\\";

// The capital of a two-byte code point, or the code point itself. Letters whose capital lies in
// another UTF-8 length (dotless i, long s, y with diaeresis among them) keep their form, so a
// name upper-cased keeps its byte offsets.
char32_t UpperTwoByte(char32_t c) {
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    const bool pairs_odd_lower =
        (c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177);  // capital even, small odd
    const bool pairs_even_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Example: U+0101 is odd and inside the first range, so it becomes U+0100; U+0131 is left out
    // of that range and stays as it is.
    if (pairs_odd_lower && (c & 1)) return c - 1;
    if (pairs_even_lower && !(c & 1)) return c - 1;
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  // These Cyrillic letters sit 0x50 above their capitals, so U+0451 becomes U+0401.
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string UpperCaseText(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(out[i]);
    if (b >= 'a' && b <= 'z') {
      out[i] = static_cast<char>(b - 0x20);
    } else if ((b & 0xE0) == 0xC0 && i + 1 < out.size() &&
               (static_cast<unsigned char>(out[i + 1]) & 0xC0) == 0x80) {
      char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (out[i + 1] & 0x3F);
      char32_t up = UpperTwoByte(c);
      // The length check keeps the rewrite inside the same two bytes, and unchanged code points
      // are not rewritten. Example: C3 A9 decodes to U+00E9 and becomes C3 89.
      if (up != c && up >= 0x80 && up < 0x800) {
        out[i] = static_cast<char>(0xC0 | (up >> 6));
        out[i + 1] = static_cast<char>(0x80 | (up & 0x3F));
      }
      // Skips the continuation byte just handled; bytes of longer sequences never match either
      // branch and pass through unchanged.
      ++i;
    }
  }
  return out;
}

bool StringStartsWith(std::string_view S, std::string_view SubS) {
  if (S.empty() || SubS.empty() || S.size() < SubS.size()) return false;
  return UpperCaseText(S.substr(0, SubS.size())) == UpperCaseText(SubS);
}

bool TextContains(std::string_view text, std::string_view part) {
  if (text.empty() || part.empty()) return false;
  return UpperCaseText(text).find(UpperCaseText(part)) != std::string::npos;
}

std::string NtKeyNameToWinApiKeyName(std::string_view KeyName) {
  if (KeyName.empty()) return "";
  // The arguments are reversed here: a name that is itself a prefix of the root, such as
  // "\REGISTRY\MACHINE" with no trailing backslash, maps to the bare root.
  if (StringStartsWith(kMachineRoot, KeyName)) return "HKLM";
  if (StringStartsWith(kUserRoot, KeyName)) return "HKU";
  // The rest keeps the backslash that closes the root.
  if (StringStartsWith(KeyName, kMachineRoot)) {
    // Example: "\Registry\Machine\Software\X" keeps the substring from the root's last backslash
    // on, giving "HKLM\Software\X".
    return "HKLM" + std::string(KeyName.substr(kMachineRoot.size() - 1));
  }
  if (StringStartsWith(KeyName, kUserRoot)) {
    return "HKU" + std::string(KeyName.substr(kUserRoot.size() - 1));
  }
  return std::string(KeyName);
}

std::string DumpBinaryValue(const uint8_t* Data, int32_t Size, int32_t MaxSize) {
  if (!Data || Size <= 0 || MaxSize <= 0) return "";
  const int32_t n = std::min(Size, MaxSize);
  // Each byte takes three characters and the last one drops its separator: the two bytes 0A FF
  // give "0A FF", five characters.
  std::string out(static_cast<size_t>(3 * n - 1), ' ');
  for (int32_t i = 0; i < n; ++i) {
    out[3 * i] = Hex[Data[i] >> 4];
    out[3 * i + 1] = Hex[Data[i] & 15];
  }
  if (n < Size) out += "...";
  return out;
}

std::string DumpBinaryValue(const ByteArray& Data, int32_t MaxSize) {
  if (Data.empty() || MaxSize <= 0) return "";
  // Clamped so the size fits the int32 parameter of the pointer overload.
  const int32_t size = Data.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(Data.size());
  return DumpBinaryValue(Data.data(), size, MaxSize);
}

std::string StringReplace(std::string_view S, char32_t Original, char32_t ReplaceWith) {
  if (S.empty()) return "";
  std::string from, to;
  // AppendUtf8 always writes at least one byte, so `from` is never empty and each search moves
  // past the previous match.
  AppendUtf8(from, Original);
  AppendUtf8(to, ReplaceWith);
  std::string out;
  out.reserve(S.size());
  size_t at = 0;
  // UTF-8 is self-synchronising: a whole encoded character is only ever found at a boundary.
  for (size_t hit; (hit = S.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(S.substr(at, hit - at));
    out += to;
  }
  out.append(S.substr(at));
  return out;
}

}  // namespace oskel::registry
