/*
 * Implements the cursor reads of TEtwPayload. Each read checks its bounds before touching a byte,
 * then advances at_ past what it consumed. Any failure leaves ok_ false, and every later read then
 * yields 0 or "".
 */
#include "filter/windows/etw_payload.h"

#include "json/utf8.h"

uint64_t TEtwPayload::Le(size_t n) {
  if (!Take(n)) return 0;
  uint64_t v = 0;
  // Little endian: the bytes 34 12 with n = 2 give 0x1234.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[at_ + i]) << (8 * i);
  at_ += n;
  return v;
}

std::string TEtwPayload::WideString() {
  size_t end = at_;  // the terminator's offset, found before anything is copied
  for (;; end += 2) {
    // Checking size_ - end first keeps p_[end + 1] in range, and end never passes size_.
    if (!ok_ || size_ - end < 2) {
      ok_ = false;
      return {};
    }
    if (p_[end] == 0 && p_[end + 1] == 0) break;
  }
  std::u16string text((end - at_) / 2, u'\0');
  for (char16_t& c : text) {
    c = static_cast<char16_t>(p_[at_] | (p_[at_ + 1] << 8));
    at_ += 2;
  }
  at_ += 2;
  return oskel::json::Utf8FromUtf16(text);
}

std::string TEtwPayload::NarrowString() {
  std::string text;
  for (;;) {
    if (!Take(1)) return {};
    const unsigned char c = p_[at_++];
    if (c == 0) break;
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      // The byte 0xE9 becomes C3 A9 (U+00E9).
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

void TEtwPayload::SkipSid() {
  if (!Take(8)) return;
  const unsigned revision = p_[at_], count = p_[at_ + 1];
  if (revision != 1 || count > 15) {
    ok_ = false;
    return;
  }
  // For count 1 the SID takes 8 + 4 = 12 bytes.
  Skip(8 + 4 * static_cast<size_t>(count));
}
