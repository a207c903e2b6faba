// HashFileOnce with BCrypt (CNG) digests. The file is opened sharing read, write and delete: the
// sensor must never make a program's own open of the file it watches fail, so other processes may
// write, rename or delete the file meanwhile and the digests describe the bytes this read saw (the
// same contract as on Linux). Only a process that holds the file without sharing read keeps us
// out (Unreadable).
#include "tools/windows.h"
// After the gateway:
#include <bcrypt.h>

#include <memory>
#include <string>

#include "tools/file_reads.h"
#include "tools/hashes.h"

namespace oskel {

namespace {

struct THashTraits {
  using Value = BCRYPT_HASH_HANDLE;
  static Value Empty() { return nullptr; }
  static bool IsValid(Value v) { return v != nullptr; }
  static void Close(Value v) { ::BCryptDestroyHash(v); }
};
using THash = win::TOwned<THashTraits>;

// An algorithm provider, opened once for the life of the process: opening one costs more than
// hashing a small file, and one provider handle serves hash objects on any number of threads.
class TProvider {
 public:
  explicit TProvider(const wchar_t* algorithm) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) {
      handle_ = nullptr;
    }
  }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

const TProvider& Provider(int i) {
  static const TProvider providers[3] = {TProvider(BCRYPT_MD5_ALGORITHM),
                                         TProvider(BCRYPT_SHA1_ALGORITHM),
                                         TProvider(BCRYPT_SHA256_ALGORITHM)};
  return providers[i];
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

constexpr auto Failed = &FileDigests::Failed;

bool MeansMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_BAD_NETPATH || err == ERROR_INVALID_DRIVE;
}

FileDigests FromError(const std::string& what, const std::string& path, DWORD err) {
  return Failed(MeansMissing(err) ? FileDigests::TState::Missing : FileDigests::TState::Unreadable,
                what + " " + path + ": " + win::Win32ErrorText(err));
}

// Opens a file on disk for reading; a folder counts as no file, a pipe or a device as unreadable.
FileDigests OpenRegular(const std::string& path, win::TUniqueHandle* file) {
  std::wstring wide = win::Utf8ToWide(path);
  if (wide.empty()) return Failed(FileDigests::TState::Missing, "no file name given");
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return FromError("cannot find", path, ::GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Failed(FileDigests::TState::Missing, path + " is a folder");
  }
  file->reset(::CreateFileW(wide.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file->valid()) return FromError("cannot open", path, ::GetLastError());
  if (::GetFileType(file->get()) != FILE_TYPE_DISK) {
    return Failed(FileDigests::TState::Unreadable, path + " is not a file on disk");
  }
  FileDigests ok;
  ok.state = FileDigests::TState::Hashed;
  return ok;
}

}  // namespace

FileDigests HashFileOnce(const std::string& path) {
  if (FileReadsStopped()) return FileDigests::Stopped(path);
  win::TUniqueHandle file;
  FileDigests opened = OpenRegular(path, &file);
  if (!opened.ok()) return opened;
  const uint64_t cap = FileReadCap();
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && static_cast<uint64_t>(size.QuadPart) > cap) {
    return FileDigests::TooLargeToHash(path, SizeText(static_cast<uint64_t>(size.QuadPart)));
  }

  THash hashes[3];
  for (int i = 0; i < 3; ++i) {
    if (Provider(i).get() == nullptr ||
        !BCRYPT_SUCCESS(
            ::BCryptCreateHash(Provider(i).get(), hashes[i].put(), nullptr, 0, nullptr, 0, 0))) {
      return Failed(FileDigests::TState::Unreadable,
                    "cannot hash " + path + ": BCrypt digest setup failed");
    }
  }

  constexpr DWORD kChunk = 64 * 1024;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
  uint64_t total = 0;
  for (;;) {
    if (FileReadsStopped()) return FileDigests::Stopped(path);
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf.get(), kChunk, &n, nullptr)) {
      return FromError("cannot read", path, ::GetLastError());
    }
    if (n == 0) break;
    total += n;
    if (total > cap)
      return FileDigests::TooLargeToHash(path,
                                         "more than " + SizeText(cap) + " (it grew while read)");
    for (THash& h : hashes) {
      if (!BCRYPT_SUCCESS(::BCryptHashData(h.get(), buf.get(), n, 0))) {
        return Failed(FileDigests::TState::Unreadable, "cannot hash " + path + ": BCrypt failed");
      }
    }
  }

  constexpr ULONG kLengths[3] = {16, 20, 32};
  std::string* out[3] = {&opened.md5, &opened.sha1, &opened.sha256};
  unsigned char digest[32];
  for (int i = 0; i < 3; ++i) {
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hashes[i].get(), digest, kLengths[i], 0))) {
      return Failed(FileDigests::TState::Unreadable, "cannot hash " + path + ": BCrypt failed");
    }
    *out[i] = Hex(digest, kLengths[i]);
  }
  return opened;
}

}  // namespace oskel
