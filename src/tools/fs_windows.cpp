// Windows file operations through the C++ library; paths are UTF-8. Files the sensor creates get
// a protected access list: LocalSystem, the Administrators and the creating account only.
#include "tools/windows.h"
// After the gateway:
#include <cctype>
#include <sddl.h>

#include <aclapi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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

std::string Utf8Of(const std::filesystem::path& p) {
  const std::u8string utf8 = p.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// The access list of a folder the sensor keeps its files in: full access for LocalSystem and the
// Administrators (and the current account when it is neither: a sensor run by an ordinary account,
// a test or a trial, keeps access to its own folder), passed on to what is made in it, and nothing
// inherited from its parent.
Status FolderDescriptor(win::TLocalPtr<void>* descriptor) {
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const std::wstring me = CurrentUserSid();
  if (!me.empty() && me != L"S-1-5-18") sddl += L"(A;OICI;FA;;;" + me + L")";
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                              nullptr)) {
    return win::Win32Error("cannot make the access list of a folder", ::GetLastError());
  }
  descriptor->reset(raw);
  return Status::Ok();
}

// Why the root of `folder` cannot hold anything ("there is no drive D:"); "" when it exists or
// the path has no root.
std::string MissingRoot(const std::filesystem::path& folder) {
  const std::filesystem::path root = folder.root_path();
  if (root.empty() || ::GetDriveTypeW(root.c_str()) != DRIVE_NO_ROOT_DIR) return "";
  const std::string name = Utf8Of(folder.root_name());
  if (name.size() == 2 && name[1] == ':') return "there is no drive " + name;
  return "there is no " + Utf8Of(root);
}

}  // namespace

Status AppendToFile(const std::string& path, std::string_view bytes, bool truncate) {
  // Windows files have no owner check to spare: the same open, checked on its handle.
  return AppendToOwnFile(path, bytes, truncate);
}

// Why `path` is not a plain file of ours; "" when it is or does not exist.
std::string ReparseOrFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win::Utf8ToWide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "";
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "is a link (reparse point)";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "is not a regular file";
  return "";
}

// Opens the existing `path` for `access`, checked on the handle, after the open: a link put in
// the file's place between a check by name and the open is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT), then refused, as is a folder.
Status OpenOwnFile(const std::string& path, DWORD access, win::TUniqueHandle* file,
                   BY_HANDLE_FILE_INFORMATION* info) {
  file->reset(::CreateFileW(win::Utf8ToWide(path).c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!*file) return win::Win32Error("cannot open " + path, ::GetLastError());
  if (!::GetFileInformationByHandle(file->get(), info)) {
    return win::Win32Error("cannot examine " + path, ::GetLastError());
  }
  if (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Status::Error("refusing " + path + ": it is a link (reparse point)");
  }
  if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Status::Error("refusing " + path + ": it is not a regular file");
  }
  return Status::Ok();
}

Status ReadPrivateFile(const std::string& path, std::string* content, std::uint64_t max_bytes) {
  // The file's access list is not examined here: its folder's (an administrator's) keeps it.
  return ReadOwnFile(path, content, max_bytes);
}

Status AppendToOwnFile(const std::string& path, std::string_view bytes, bool truncate) {
  Status st = EnsureOwnerOnlyFile(path);
  if (!st.ok()) return st;
  win::TUniqueHandle file;
  BY_HANDLE_FILE_INFORMATION info{};
  st = OpenOwnFile(path, FILE_APPEND_DATA | (truncate ? GENERIC_WRITE : 0), &file, &info);
  if (!st.ok()) return st;
  if (info.nNumberOfLinks > 1) {
    return Status::Error("refusing " + path + ": it has other names (hard links)");
  }
  if (truncate) {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(file.get())) {
      return win::Win32Error("cannot truncate " + path, ::GetLastError());
    }
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!::WriteFile(file.get(), bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      return win::Win32Error("cannot write " + path, ::GetLastError());
    }
    done += wrote;
  }
  return Status::Ok();
}

Status ReplaceOwnFile(const std::string& path, std::string_view bytes) {
  const std::string next = path + ".new";
  Status st = RemoveFile(next);
  if (st.ok()) st = AppendToOwnFile(next, bytes, true);
  if (st.ok()) st = SyncFile(next);
  // MoveFileEx replaces `path` itself, a link included, never what a link names.
  if (st.ok() && !::MoveFileExW(win::Utf8ToWide(next).c_str(), win::Utf8ToWide(path).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    st = win::Win32Error("cannot rename " + next, ::GetLastError());
  }
  if (!st.ok()) (void)RemoveFile(next);
  return st;
}

Status ReadOwnFile(const std::string& path, std::string* content, std::uint64_t max_bytes) {
  win::TUniqueHandle file;
  BY_HANDLE_FILE_INFORMATION info{};
  Status st = OpenOwnFile(path, GENERIC_READ, &file, &info);
  if (!st.ok()) return st;
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) {
    return Status::Error("refusing " + path + ": it is larger than " + std::to_string(max_bytes) +
                         " bytes");
  }
  std::string text(static_cast<size_t>(size), '\0');
  DWORD got = 0;
  if (size > 0 && !::ReadFile(file.get(), text.data(), static_cast<DWORD>(size), &got, nullptr)) {
    return win::Win32Error("cannot read " + path, ::GetLastError());
  }
  text.resize(got);
  *content = std::move(text);
  return Status::Ok();
}

Status CheckOwnFile(const std::string& path) {
  const std::string why = ReparseOrFolder(path);
  return why.empty() ? Status::Ok() : Status::Error("refusing " + path + ": it " + why);
}

Status TStoreLock::Acquire(const std::string& path, std::unique_ptr<TStoreLock>* lock) {
  lock->reset();
  Status st = EnsureOwnerOnlyFile(path);
  if (!st.ok()) return st;
  // Shared for reading only: a second sensor's open for writing fails while this one lives, and
  // anyone may still read the holder's id.
  HANDLE raw = ::CreateFileW(win::Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION) return win::Win32Error("cannot open " + path, err);
    std::string pid;
    win::TUniqueHandle reader(::CreateFileW(
        win::Utf8ToWide(path).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    char text[32] = {};
    DWORD got = 0;
    if (reader && ::ReadFile(reader.get(), text, sizeof text - 1, &got, nullptr)) {
      pid.assign(text, got);
    }
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r' || pid.back() == ' ')) {
      pid.pop_back();
    }
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) pid = "?";
    return Status::Error("the store is in use by process " + pid + " (" + path + " is locked)");
  }
  win::TUniqueHandle file(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return Status::Error("refusing " + path + ": it is not a regular file");
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
  DWORD wrote = 0;
  if (!::SetEndOfFile(file.get()) ||
      !::WriteFile(file.get(), pid.data(), static_cast<DWORD>(pid.size()), &wrote, nullptr)) {
    return win::Win32Error("cannot write " + path, ::GetLastError());
  }
  lock->reset(new TStoreLock(reinterpret_cast<std::intptr_t>(file.release())));
  return Status::Ok();
}

TStoreLock::~TStoreLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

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

// Made one level at a time with CreateDirectoryW, which names what failed in the system's words
// (std::filesystem::create_directories of mingw said "File name too long" for a missing drive),
// each folder with its access list from the start: no moment with the parent's.
Status EnsureParentDirectory(const std::string& path) {
  const std::filesystem::path parent = WidePath(path).parent_path();
  if (parent.empty()) return Status::Ok();
  const std::string missing_root = MissingRoot(parent);
  if (!missing_root.empty()) {
    return Status::Error("cannot create the folder " + Utf8Of(parent) + ": " + missing_root);
  }
  std::error_code ec;
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = parent; !std::filesystem::exists(p, ec); p = p.parent_path()) {
    if (p == p.parent_path() || p == p.root_path()) break;
    missing.push_back(p);
  }
  if (missing.empty()) {
    if (!std::filesystem::is_directory(parent, ec)) {
      return Status::Error("cannot use the folder " + Utf8Of(parent) + ": it is not a folder");
    }
    return Status::Ok();
  }
  win::TLocalPtr<void> descriptor;
  Status st = FolderDescriptor(&descriptor);
  if (!st.ok()) return st;
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.get(), FALSE};
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(it->c_str(), &sa)) continue;
    const DWORD err = ::GetLastError();
    // Made meanwhile by another writer: what it made is what the checks below meet.
    if (err == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(*it, ec)) continue;
    return win::Win32Error("cannot create the folder " + Utf8Of(*it), err);
  }
  return Status::Ok();
}

Status ProtectParentDirectory(const std::string& path) {
  const std::filesystem::path folder = WidePath(path).parent_path();
  if (folder.empty()) return Status::Ok();
  win::TLocalPtr<void> descriptor;
  Status st = FolderDescriptor(&descriptor);
  if (!st.ok()) return st;
  // The whole descriptor, protected flag included, as CreateDirectoryW gets it. (Wine maps a list
  // to mode bits; through SetNamedSecurityInfoW this one came out readable by every account.)
  if (!::SetFileSecurityW(folder.c_str(),
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          descriptor.get())) {
    return win::Win32Error("cannot set the access list of " + Utf8Of(folder), ::GetLastError());
  }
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

bool LogTextIsUtf8() { return false; }

}  // namespace oskel
