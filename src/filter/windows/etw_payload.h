// Reading the fields of an ETW event's payload (UserData) in order, by hand: the providers'
// payloads are packed (no alignment padding) and little endian. Portable: no OS header, so the
// decoders built on it are tested on every platform.
//
// The first read past the end fails that read and every later one (they give 0 or ""), so a
// decoder reads its whole layout and checks ok() once at the end. Nothing is ever read outside
// [data, data + size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TEtwPayload {
 public:
  // `pointer_size`: the event's pointer size, 4 or 8 (EVENT_HEADER_FLAG_32_BIT_HEADER).
  TEtwPayload(const void* data, size_t size, unsigned pointer_size = 8)
      : p_(static_cast<const unsigned char*>(data)),
        size_(data ? size : 0),
        pointer_size_(pointer_size) {}

  bool ok() const { return ok_; }
  // Every byte has been read (a layout whose tail some builds leave out ends here).
  bool AtEnd() const { return ok_ && at_ == size_; }

  void Skip(size_t n) {
    if (Take(n)) at_ += n;
  }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  uint64_t U64() { return Le(8); }
  uint64_t Pointer() { return Le(pointer_size_); }
  void SkipU32() { Skip(4); }
  void SkipPointer() { Skip(pointer_size_); }

  // `n` raw bytes.
  std::vector<uint8_t> Bytes(size_t n) {
    if (!Take(n)) return {};
    at_ += n;
    return std::vector<uint8_t>(p_ + at_ - n, p_ + at_);
  }
  // A NUL-terminated UTF-16LE string, as UTF-8 (unpaired surrogates become U+FFFD).
  std::string WideString();
  // A NUL-terminated 8-bit string. The kernel writes such strings in the system's ANSI code page,
  // which a portable decoder cannot know: bytes above 0x7F are taken as Latin-1, so the result is
  // always valid UTF-8.
  std::string NarrowString();
  // A binary SID: Revision (1), SubAuthorityCount (at most 15), a 6-byte authority, then the
  // sub-authorities, 4 bytes each. Any other revision or count fails the payload.
  void SkipSid();

 private:
  bool Take(size_t n) {
    if (ok_ && n <= size_ - at_) return true;
    ok_ = false;
    return false;
  }
  uint64_t Le(size_t n);

  const unsigned char* p_;
  size_t size_;
  unsigned pointer_size_;
  size_t at_ = 0;
  bool ok_ = true;
};
