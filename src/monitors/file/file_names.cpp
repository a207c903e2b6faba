/*
 * Pure tests on paths given as views. The views returned point into the caller's text, so they
 * stay valid only while that text lives.
 */
#include "monitors/file/file_names.h"

#include <cctype>

namespace oskel::file {

bool IsDrivePath(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         path[2] == '\\';
}

std::string_view FileNameOf(std::string_view path) {
  const bool linux_path = !path.empty() && path[0] == '/';
  // For example, "D:\tools\setup.exe" is cut at its last backslash, giving "setup.exe"; a path
  // with no separator is returned whole.
  size_t cut = path.find_last_of(linux_path ? "/" : "\\:/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view ExtentionOf(std::string_view path) {
  std::string_view name = FileNameOf(path);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool MentionsDriveC(std::string_view path) {
  if (!IsDrivePath(path)) return false;
  // Every position is checked, not just the start, so "D:\x\C:\y" also counts.
  for (size_t i = 0; i + 3 <= path.size(); ++i) {
    if ((path[i] == 'C' || path[i] == 'c') && path[i + 1] == ':' && path[i + 2] == '\\') {
      return true;
    }
  }
  return false;
}

bool IsDollarRootEntry(std::string_view path) {
  return IsDrivePath(path) && path.size() >= 4 && path[3] == '$';
}

}  // namespace oskel::file
