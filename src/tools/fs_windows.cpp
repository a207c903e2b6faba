// Windows file operations through the C++ library; paths are UTF-8. Files the sensor creates get
// a protected access list: LocalSystem, the Administrators and the creating account only.
#include "tools/windows.h"
// After the gateway:
#include <cctype>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/fs.h"

namespace oskel {

namespace {

std::filesystem::path WidePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The SDDL form of the current account's SID ("S-1-5-18" for LocalSystem); "" when unknown.
std::wstring CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return L"";
  win::TUniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return L"";
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return L"";
  }
  win::TLocalPtr<wchar_t> owned(text);
  return text;
}

// Creates `path` (it must not exist) with full access for LocalSystem, the Administrators and the
// current account, and nothing inherited from the folder.
Status CreateOwnerOnly(const std::string& path) {
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  const std::wstring me = CurrentUserSid();
  if (!me.empty()) sddl += L"(A;;FA;;;" + me + L")";
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                              nullptr)) {
    return win::Win32Error("cannot make the access list of " + path, ::GetLastError());
  }
  win::TLocalPtr<void> descriptor(raw);
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.get(), FALSE};
  win::TUniqueHandle file(::CreateFileW(win::Utf8ToWide(path).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS) return Status::Ok();  // made meanwhile by another writer
    return win::Win32Error("cannot create " + path, err);
  }
  return Status::Ok();
}

}  // namespace

Status AppendToFile(const std::string& path, std::string_view bytes, bool truncate) {
  Status st = EnsureOwnerOnlyFile(path);
  if (!st.ok()) return st;
  std::ofstream out(WidePath(path),
                    std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
  if (!out) return Status::Error("cannot open " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Status::Error("cannot write " + path);
  return Status::Ok();
}

// Why `path` is not a plain file of ours; "" when it is or does not exist.
std::string ReparseOrFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win::Utf8ToWide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "";
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "is a link (reparse point)";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "is not a regular file";
  return "";
}

Status AppendToOwnFile(const std::string& path, std::string_view bytes, bool truncate) {
  const std::string why = ReparseOrFolder(path);
  if (!why.empty()) return Status::Error("refusing " + path + ": it " + why);
  return AppendToFile(path, bytes, truncate);
}

Status CheckOwnFile(const std::string& path) {
  const std::string why = ReparseOrFolder(path);
  return why.empty() ? Status::Ok() : Status::Error("refusing " + path + ": it " + why);
}

bool FileIdOf(const std::string& path, RFileId* id) {
  win::TUniqueHandle file(::CreateFileW(
      win::Utf8ToWide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return false;
  *id = RFileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

Status EnsureOwnerOnlyFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(WidePath(path), ec)) return Status::Ok();
  return CreateOwnerOnly(path);
}

Status EnsureParentDirectory(const std::string& path) {
  std::filesystem::path parent = WidePath(path).parent_path();
  if (parent.empty()) return Status::Ok();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Status::Error("cannot create the folder of " + path + ": " + ec.message());
  return Status::Ok();
}

std::uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(WidePath(path), ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(WidePath(path), ec);
}

bool IsAbsolutePath(const std::string& path) {
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (!path.empty() && slash(path[0])) return true;  // \\server\share, \\?\..., the drive's root
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         slash(path[2]);
}

Status ReadWholeFile(const std::string& path, std::string* content) {
  std::ifstream in(WidePath(path), std::ios::binary);
  if (!in) return Status::Error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Status::Error("cannot read " + path);
  *content = text.str();
  return Status::Ok();
}

Status SyncFile(const std::string& path) {
  HANDLE h = ::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Status::Error("cannot open " + path);
  const BOOL ok = ::FlushFileBuffers(h);
  ::CloseHandle(h);
  return ok ? Status::Ok() : Status::Error("cannot sync " + path);
}

Status RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(WidePath(path), ec);
  if (ec) return Status::Error("cannot remove " + path + ": " + ec.message());
  return Status::Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!std::filesystem::exists(WidePath(from), ec)) return Status::Ok();
  std::filesystem::rename(WidePath(from), WidePath(to), ec);
  if (ec) return Status::Error("cannot rename " + from + ": " + ec.message());
  return Status::Ok();
}

std::string_view LineBreak() { return "\r\n"; }

std::string LogText(std::string_view utf8) { return win::Utf8ToAnsi(utf8); }

}  // namespace oskel
