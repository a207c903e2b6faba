#include "json/json_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "json/utf8.h"

namespace oskel::json {

namespace {

// What the writer does with each byte: kCopy bytes are copied in runs (the path almost every
// event takes), kEscape bytes get a backslash form, kMultiByte bytes start a sequence that is
// checked as UTF-8 before it is copied.
enum : std::uint8_t { kCopy, kEscape, kMultiByte };

constexpr std::array<std::uint8_t, 256> MakeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\' || b == '/' || b == 0x7F) {
      classes[b] = kEscape;
    } else if (b >= 0x80) {
      classes[b] = kMultiByte;
    } else {
      classes[b] = kCopy;
    }
  }
  return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClass = MakeByteClasses();

// The letter after the backslash for the bytes with a short escape; 0 for the others.
constexpr std::array<char, 256> MakeShortEscapes() {
  std::array<char, 256> letters{};
  letters['"'] = '"';
  letters['\\'] = '\\';
  letters['/'] = '/';
  letters['\b'] = 'b';
  letters['\t'] = 't';
  letters['\n'] = 'n';
  letters['\f'] = 'f';
  letters['\r'] = 'r';
  return letters;
}

constexpr std::array<char, 256> kShortEscape = MakeShortEscapes();

void AppendEscape(std::string& out, unsigned char c) {
  if (kShortEscape[c] != 0) {
    const char pair[2] = {'\\', kShortEscape[c]};
    out.append(pair, sizeof pair);
    return;
  }
  AppendUnicodeEscape(out, c);
}

// The first index from `at` on whose byte is not copied as is (0x20..0x7E but '"', '\\' and '/'),
// or n. Eight bytes at a time while none is special, then byte by byte.
std::size_t SkipPlainAscii(const char* data, std::size_t at, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // High bit set in each byte of v that is zero (exact for bytes below 0x80).
  const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (at + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, data + at, 8);
    const std::uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |
                                  zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
                                  zero_bytes(w ^ (kOnes * '/')) | zero_bytes(w ^ (kOnes * 0x7F));
    if (special != 0) break;
    at += 8;
  }
  while (at < n && kByteClass[static_cast<unsigned char>(data[at])] == kCopy) ++at;
  return at;
}

}  // namespace

std::size_t RawBreakAt(std::string_view text, std::size_t at, char32_t* cp) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned b0 = byte(at);
  if (b0 == 0x7F) {
    *cp = 0x7F;
    return 1;
  }
  if (b0 == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) {
    *cp = byte(at + 1);
    return 2;
  }
  if (b0 == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) {
    *cp = 0x2000 + (byte(at + 2) - 0x80);
    return 3;
  }
  return 0;
}

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char u[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out.append(u, sizeof u);
}

void AppendJsonText(std::string& out, std::string_view json) {
  std::size_t copied = 0;
  for (std::size_t at = 0; at < json.size();) {
    const unsigned char c = static_cast<unsigned char>(json[at]);
    char32_t cp = 0;
    const std::size_t length =
        (c == 0x7F || c == 0xC2 || c == 0xE2) ? RawBreakAt(json, at, &cp) : 0;
    if (length == 0) {
      ++at;
      continue;
    }
    out.append(json.data() + copied, at - copied);
    AppendUnicodeEscape(out, cp);
    at += length;
    copied = at;
  }
  out.append(json.data() + copied, json.size() - copied);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t copied = 0;  // text[copied, at) is waiting to be copied in one append
  std::size_t at = 0;
  while (at < n) {
    at = SkipPlainAscii(data, at, n);
    if (at == n) break;
    const unsigned char c = static_cast<unsigned char>(data[at]);
    if (kByteClass[c] == kMultiByte) {
      RUtf8Sequence seq = ScanUtf8Sequence(text, at);
      char32_t cp = 0;
      if (seq.valid && RawBreakAt(text, at, &cp) == 0) {
        at += seq.length;
        continue;
      }
      out.append(data + copied, at - copied);
      if (seq.valid) {
        AppendUnicodeEscape(out, cp);
      } else {
        out += kReplacementUtf8;
      }
      at += seq.length;
    } else {
      out.append(data + copied, at - copied);
      AppendEscape(out, c);
      ++at;
    }
    copied = at;
  }
  out.append(data + copied, n - copied);
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

TStringObject& TStringObject::Add(std::string_view key, std::string_view value) {
  if (text_.size() > 1) text_ += ',';
  AppendQuoted(text_, key);
  text_ += ':';
  AppendQuoted(text_, value);
  return *this;
}

std::string StringObject(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  TStringObject object;
  for (const auto& [key, value] : kv) object.Add(key, value);
  return object.Text();
}

std::string AlertEnvelope(std::string_view alert_time, std::string_view object,
                          std::string_view action, std::string_view fields_json) {
  std::string out;
  out.reserve(64 + alert_time.size() + object.size() + action.size() + fields_json.size());
  out += "{\"alert_time\":";
  AppendQuoted(out, alert_time);
  out += ",\"object\":";
  AppendQuoted(out, object);
  out += ",\"action\":";
  AppendQuoted(out, action);
  out += ",\"fields\":";
  out += fields_json;
  out += '}';
  return out;
}

}  // namespace oskel::json
