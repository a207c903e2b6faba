#include "filter/windows/etw_process_decode.h"

#include <cstring>
#include <string_view>

#include "json/utf8.h"

namespace {

// Reads fields in order from a payload; the first read past the end fails every later read, so
// the decoders check once at the end.
class TCursor {
 public:
  TCursor(const void* data, size_t size)
      : p_(static_cast<const unsigned char*>(data)), size_(data ? size : 0) {}

  bool ok() const { return ok_; }

  void Skip(size_t n) {
    if (!Take(n)) return;
    at_ += n;
  }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }

  // A NUL-terminated UTF-16LE string, as UTF-8.
  std::string WideString() {
    std::u16string text;
    for (;;) {
      if (!Take(2)) return {};
      const char16_t c = static_cast<char16_t>(p_[at_] | (p_[at_ + 1] << 8));
      at_ += 2;
      if (c == 0) break;
      text.push_back(c);
    }
    return oskel::json::Utf8FromUtf16(text);
  }

  // A NUL-terminated 8-bit string. The kernel copies the short image name in the system's ANSI
  // code page, which a portable decoder cannot know: bytes above 0x7F are taken as Latin-1, so the
  // result is always valid UTF-8.
  std::string NarrowString() {
    std::string text;
    for (;;) {
      if (!Take(1)) return {};
      const unsigned char c = p_[at_++];
      if (c == 0) break;
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
      } else {
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return text;
  }

  // A binary SID: Revision (1), SubAuthorityCount (at most 15), a 6-byte authority, then the
  // sub-authorities, 4 bytes each.
  void SkipSid() {
    if (!Take(8)) return;
    const unsigned revision = p_[at_], count = p_[at_ + 1];
    if (revision != 1 || count > 15) {
      ok_ = false;
      return;
    }
    Skip(8 + 4 * static_cast<size_t>(count));
  }

 private:
  bool Take(size_t n) {
    if (ok_ && n <= size_ - at_) return true;
    ok_ = false;
    return false;
  }
  uint64_t Le(size_t n) {
    if (!Take(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[at_ + i]) << (8 * i);
    at_ += n;
    return v;
  }

  const unsigned char* p_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

bool PointerSizeValid(unsigned pointer_size) { return pointer_size == 4 || pointer_size == 8; }

}  // namespace

std::optional<REtwProcessStart> DecodeEtwProcessStart(uint8_t version, const void* data,
                                                      size_t size, unsigned pointer_size) {
  if (!PointerSizeValid(pointer_size)) return std::nullopt;
  TCursor in(data, size);
  REtwProcessStart r;
  r.ProcessId = in.U32();
  switch (version) {
    case 0:
    case 1:
    case 2:
      in.Skip(8);  // CreateTime
      r.ParentProcessId = in.U32();
      r.SessionId = in.U32();
      if (version >= 1) in.Skip(4);  // Flags
      r.ImageName = in.WideString();
      r.LayoutKnown = true;
      break;
    case 3:
      in.Skip(8 + 8);  // ProcessSequenceNumber, CreateTime
      r.ParentProcessId = in.U32();
      in.Skip(8);  // ParentProcessSequenceNumber
      r.SessionId = in.U32();
      in.Skip(4 + 4 + 4);  // Flags, ProcessTokenElevationType, ProcessTokenIsElevated
      in.SkipSid();        // MandatoryLabel
      r.ImageName = in.WideString();
      r.LayoutKnown = true;
      break;
    default:
      break;
  }
  if (!in.ok()) return std::nullopt;
  return r;
}

std::optional<REtwProcessStop> DecodeEtwProcessStop(uint8_t version, const void* data, size_t size,
                                                    unsigned pointer_size) {
  if (!PointerSizeValid(pointer_size)) return std::nullopt;
  TCursor in(data, size);
  REtwProcessStop r;
  r.ProcessId = in.U32();
  if (version <= 2) {
    if (version == 2) in.Skip(8);  // ProcessSequenceNumber
    in.Skip(8 + 8);                // CreateTime, ExitTime
    r.ExitCode = in.U32();
    in.Skip(4 + 4 + 8 + 8);  // TokenElevationType, HandleCount, CommitCharge, CommitPeak
    if (version >= 1) in.Skip(8 + 5 * 4);  // CPUCycleCount, I/O and fault counters
    r.ImageName = in.NarrowString();
    r.LayoutKnown = true;
  }
  if (!in.ok()) return std::nullopt;
  return r;
}
