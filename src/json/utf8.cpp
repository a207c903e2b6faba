/*
 * Checks and repairs UTF-8 and converts UTF-16 to it. ScanUtf8Sequence is the one decoder:
 * ValidUtf8, IsValidUtf8 and PercentEscapeInvalidUtf8 all step through text by the lengths it
 * reports, so they agree on where each invalid sequence ends. ValidUtf8 turns each such sequence
 * into one U+FFFD. PercentEscapeInvalidUtf8 keeps its bytes as %XX so PercentUnescape can restore
 * them. Utf8FromUtf16 encodes code points itself without the scanner.
 */
#include "json/utf8.h"

namespace oskel::json {

RUtf8Sequence ScanUtf8Sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true};

  // Allowed range of the second byte per lead byte; later bytes are always 80..BF. The narrowed
  // ranges exclude overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  std::size_t trail;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead == 0xE0) {
    trail = 2, lo = 0xA0;
  } else if (lead == 0xED) {
    trail = 2, hi = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trail = 2;
  } else if (lead == 0xF0) {
    trail = 3, lo = 0x90;
  } else if (lead == 0xF4) {
    trail = 3, hi = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trail = 3;
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF
  }
  // Only the second byte is held to the narrowed range; after it the range widens back to 80..BF.
  // A failure reports the bytes seen so far: E2 82 at the end of the text gives {2,false}. E0 80
  // gives {1,false} because 80 is below A0, so the 80 is scanned again on its own as a stray
  // continuation byte.
  for (std::size_t i = 1; i <= trail; ++i) {
    if (at + i >= text.size() || byte(at + i) < lo || byte(at + i) > hi) return {i, false};
    lo = 0x80, hi = 0xBF;
  }
  return {trail + 1, true};
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // Each ASCII run is copied in one append, and the scanner is called only at a byte of 0x80 or
    // above.
    std::size_t run = at;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text, at, run - at);
    at = run;
    if (at == text.size()) break;
    RUtf8Sequence seq = ScanUtf8Sequence(text, at);
    if (seq.valid) {
      out.append(text, at, seq.length);
    } else {
      // One U+FFFD stands for the whole invalid sequence, however many bytes seq.length covers.
      out += kReplacementUtf8;
    }
    at += seq.length;
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    RUtf8Sequence seq = ScanUtf8Sequence(text, at);
    if (!seq.valid) return false;
    at += seq.length;
  }
  return true;
}

std::string PercentEscapeInvalidUtf8(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  auto escape = [&](unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  for (std::size_t at = 0; at < bytes.size();) {
    RUtf8Sequence seq = ScanUtf8Sequence(bytes, at);
    for (std::size_t i = at; i < at + seq.length; ++i) {
      const unsigned char b = static_cast<unsigned char>(bytes[i]);
      // Escaping '%' too keeps the form reversible: a literal "%41" becomes "%2541" and is never
      // read as an escaped 0x41, while an invalid byte FF becomes "%FF".
      if (!seq.valid || b == '%') {
        escape(b);
      } else {
        out += static_cast<char>(b);
      }
    }
    at += seq.length;
  }
  return out;
}

std::optional<std::string> PercentUnescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters: in "a%4" (size 3, '%' at 1) the check 1 + 2 >= 3 fails the
    // whole text.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate followed by a low one makes one code point: D800 DC00 gives 0x10000 + (0 <<
    // 10) + 0 = U+10000, written in four bytes below. Any other surrogate becomes U+FFFD, and the
    // next unit is read on its own.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      out += kReplacementUtf8;
      continue;
    }
    // Code points here are at most U+10FFFF, so the four-byte lead 0xF0 | (cp >> 18) stays within
    // F0..F4.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace oskel::json
