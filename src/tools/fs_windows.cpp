// Windows file operations through the C++ library; paths are UTF-8.
#include <filesystem>
#include <fstream>

#include "tools/fs.h"
#include "tools/windows.h"

namespace oskel {

namespace {

std::filesystem::path WidePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

Status AppendToFile(const std::string& path, std::string_view bytes, bool truncate) {
  std::ofstream out(WidePath(path),
                    std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
  if (!out) return Status::Error("cannot open " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Status::Error("cannot write " + path);
  return Status::Ok();
}

Status EnsureOwnerOnlyFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(WidePath(path), ec)) return Status::Ok();
  std::ofstream out(WidePath(path), std::ios::binary);
  if (!out) return Status::Error("cannot create " + path);
  return Status::Ok();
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
