// The one gateway to the Win32 headers. Windows files include this header, never <windows.h>
// itself, so every file sees the same settings and the same guarded names; the core never
// includes it. Besides the headers it offers RAII owners for the handles we open, the one
// translation of Win32 error codes into text, and the text conversions between our UTF-8 and the
// system's UTF-16 and ANSI code page.
//
// Win32 calls are always made in their explicit W form (CreateFileW, GetUserNameW): the generic
// A/W macros are removed below because several collide with the system's own names.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10
#endif

// winsock2.h first: <windows.h> would otherwise pull the old winsock.h, which clashes with it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>
#include <string_view>
#include <utility>

#include "tools/status.h"

// Generic Win32 names that are macros for their A/W forms (or constants) and that match names we
// give our own operations and fields. A header included after this one still sees its own
// definitions: these names only matter in our code.
#undef CopyFile
#undef CreateDirectory
#undef CreateEvent
#undef CreateFile
#undef CreateProcess
#undef DeleteFile
#undef ERROR
#undef FindFirstFile
#undef GetCommandLine
#undef GetComputerName
#undef GetCurrentDirectory
#undef GetCurrentTime
#undef GetFileAttributes
#undef GetMessage
#undef GetModuleFileName
#undef GetObject
#undef GetTempPath
#undef GetUserName
#undef GetVersionEx
#undef LoadString
#undef MoveFile
#undef RemoveDirectory
#undef ReplaceFile
#undef SendMessage
#undef Yield

namespace oskel::win {

// --- owners of OS handles -------------------------------------------------------------------

// Owns one value of an OS handle type and closes it once, through Traits::Close, when it goes
// out of scope or is reset. Move-only. Traits gives the type, the empty value and what counts
// as valid (HANDLE has two failure values: nullptr and INVALID_HANDLE_VALUE).
template <typename Traits>
class TOwned {
 public:
  using Value = typename Traits::Value;

  TOwned() = default;
  explicit TOwned(Value v) : value_(v) {}
  ~TOwned() { reset(); }
  TOwned(TOwned&& other) noexcept : value_(other.release()) {}
  TOwned& operator=(TOwned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  TOwned(const TOwned&) = delete;
  TOwned& operator=(const TOwned&) = delete;

  Value get() const { return value_; }
  bool valid() const { return Traits::IsValid(value_); }
  explicit operator bool() const { return valid(); }
  // For an out-parameter: closes what is held and hands out the slot to fill.
  Value* put() {
    reset();
    return &value_;
  }
  // Gives up ownership without closing.
  Value release() { return std::exchange(value_, Traits::Empty()); }
  void reset(Value v = Traits::Empty()) {
    if (Traits::IsValid(value_)) Traits::Close(value_);
    value_ = v;
  }

 private:
  Value value_ = Traits::Empty();
};

struct THandleTraits {
  using Value = HANDLE;
  static Value Empty() { return nullptr; }
  static bool IsValid(Value v) { return v != nullptr && v != INVALID_HANDLE_VALUE; }
  static void Close(Value v) { ::CloseHandle(v); }
};
struct TServiceHandleTraits {
  using Value = SC_HANDLE;
  static Value Empty() { return nullptr; }
  static bool IsValid(Value v) { return v != nullptr; }
  static void Close(Value v) { ::CloseServiceHandle(v); }
};
struct TRegKeyTraits {
  using Value = HKEY;
  static Value Empty() { return nullptr; }
  static bool IsValid(Value v) { return v != nullptr; }
  static void Close(Value v) { ::RegCloseKey(v); }
};
template <typename T>
struct TLocalTraits {
  using Value = T*;
  static Value Empty() { return nullptr; }
  static bool IsValid(Value v) { return v != nullptr; }
  static void Close(Value v) { ::LocalFree(reinterpret_cast<HLOCAL>(v)); }
};

// Kernel objects: processes, tokens, files, events.
using TUniqueHandle = TOwned<THandleTraits>;
// Service control manager and service handles.
using TServiceHandle = TOwned<TServiceHandleTraits>;
// Open registry keys (not the predefined roots such as HKEY_LOCAL_MACHINE).
using TRegKey = TOwned<TRegKeyTraits>;
// Memory the system allocated for us and that LocalFree releases (string SIDs, SID structures).
template <typename T>
using TLocalPtr = TOwned<TLocalTraits<T>>;

// A COM interface pointer: one reference, released once.
template <typename T>
class TComPtr {
 public:
  TComPtr() = default;
  ~TComPtr() { reset(); }
  TComPtr(TComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  TComPtr& operator=(TComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  TComPtr(const TComPtr&) = delete;
  TComPtr& operator=(const TComPtr&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out-parameter (CoCreateInstance, QueryInterface, IEnumWbemClassObject::Next).
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// --- error text ----------------------------------------------------------------------------

// The system's message for a Win32 error code (or an error code of `module`, such as
// winhttp.dll for the 12xxx codes), without its trailing line break and full stop; "unknown
// error" when the system has none.
std::string Win32ErrorMessage(DWORD code, HMODULE module = nullptr);
// "<message> (error <code>)": the form our error lines take.
std::string Win32ErrorText(DWORD code, HMODULE module = nullptr);
// A failed Status "<context>: <message> (error <code>)".
Status Win32Error(const std::string& context, DWORD code);

// --- text ----------------------------------------------------------------------------------

// UTF-8 <-> UTF-16. Invalid UTF-8 sequences become U+FFFD; nothing else is dropped.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);
// To the system ANSI code page: a character the code page cannot hold becomes the code page's
// default replacement character (usually "?").
std::string WideToAnsi(std::wstring_view wide);
std::string Utf8ToAnsi(std::string_view utf8);
// From the system ANSI code page (texts Winsock and the C runtime hand back).
std::string AnsiToUtf8(std::string_view ansi);

}  // namespace oskel::win
