/*
 * Implements the error-text and conversion helpers of the Win32 gateway. Each conversion first
 * asks the Win32 call for the needed length, sizes the output, then converts into it. Error
 * messages come from FormatMessageW, falling back from a module's table to the system's, then are
 * trimmed and converted to UTF-8.
 */
#include "tools/windows.h"

#include <climits>

namespace oskel::win {

namespace {

// The Win32 conversion calls take int lengths; longer texts are converted in one go only up to
// that size, which no text of ours reaches (a log line, a path, a host name).
int ClampLength(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// The input length is passed explicitly, so no terminating NUL is counted in n. A failed
// conversion returns empty, just like empty input.
std::string FromWide(UINT code_page, std::wstring_view wide) {
  if (wide.empty()) return {};
  const int in = ClampLength(wide.size());
  int n = ::WideCharToMultiByte(code_page, 0, wide.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(code_page, 0, wide.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring ToWide(UINT code_page, std::string_view text) {
  if (text.empty()) return {};
  const int in = ClampLength(text.size());
  int n = ::MultiByteToWideChar(code_page, 0, text.data(), in, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, text.data(), in, out.data(), n);
  return out;
}

}  // namespace

std::string Win32ErrorMessage(DWORD code, HMODULE module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  TLocalPtr<wchar_t> buffer;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer into
  // the slot, hence the cast. TLocalPtr frees it with LocalFree.
  DWORD n =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(buffer.put()), 0, nullptr);
  // A code the module does not know is looked up once in the system table; the recursive call has
  // no module, so it cannot recurse again.
  if (n == 0 && module != nullptr) return Win32ErrorMessage(code, nullptr);
  if (n == 0 || !buffer) return "unknown error";
  std::wstring_view text(buffer.get(), n);
  // Trailing CR, LF, blanks and full stops go: "The system cannot find the file specified.\r\n"
  // ends at "specified".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  return text.empty() ? "unknown error" : WideToUtf8(text);
}

std::string Win32ErrorText(DWORD code, HMODULE module) {
  return Win32ErrorMessage(code, module) + " (error " + std::to_string(code) + ")";
}

Status Win32Error(const std::string& context, DWORD code) {
  return Status::Error(context + ": " + Win32ErrorText(code));
}

std::wstring Utf8ToWide(std::string_view utf8) { return ToWide(CP_UTF8, utf8); }
std::string WideToUtf8(std::wstring_view wide) { return FromWide(CP_UTF8, wide); }
std::string WideToAnsi(std::wstring_view wide) { return FromWide(CP_ACP, wide); }
// There is no direct UTF-8 to ANSI call, so the text passes through UTF-16.
std::string Utf8ToAnsi(std::string_view utf8) { return WideToAnsi(Utf8ToWide(utf8)); }
std::string AnsiToUtf8(std::string_view ansi) { return WideToUtf8(ToWide(CP_ACP, ansi)); }

}  // namespace oskel::win
