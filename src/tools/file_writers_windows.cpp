#include "tools/windows.h"
// After the gateway:
#include "tools/file_writers.h"

namespace oskel {

TFileWriters ProbeFileWriters(const std::string& path) {
  std::wstring wide = win::Utf8ToWide(path);
  if (wide.empty()) return TFileWriters::kUnknown;
  // The hash read's own open (tools/hashes_windows.cpp): sharing everything, it never makes a
  // program's open fail, and is refused only by a handle that does not share read.
  win::TUniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  if (file.valid()) return TFileWriters::kNone;
  switch (::GetLastError()) {
    case ERROR_SHARING_VIOLATION:
      return TFileWriters::kBusy;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return TFileWriters::kNone;
    default:
      return TFileWriters::kUnknown;
  }
}

}  // namespace oskel
