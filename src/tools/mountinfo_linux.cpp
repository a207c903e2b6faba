/*
 * Parses the text of a mountinfo file, line by line, into RMountEntry records. Each line is split
 * on blanks and anchored on its lone "-" separator, so any number of optional fields may sit
 * between the options and the file system type. Path-like fields are unescaped from the kernel's
 * \ooo form. Lines too short or without the separator are dropped silently rather than reported.
 */
#include "tools/mountinfo_linux.h"

#include <algorithm>

namespace oskel {

namespace {

// mountinfo escapes blank, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash needs three octal digits after it, all inside the text: "\040" gives 0*64 + 4*8
    // + 0 = 32, a blank. A shorter or non-octal run is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs of blanks count as one separator and no empty field is produced, so a blank line yields
// nothing and is later skipped.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Matches whole comma-separated options only, so "ro" is found in "ro,nosuid" but not in
// "rw,rootcontext".
bool HasOption(std::string_view options, std::string_view option) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string_view::npos) end = options.size();
    if (options.substr(start, end - start) == option) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::vector<RMountEntry> ParseMountInfo(std::string_view text) {
  std::vector<RMountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> f = Fields(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // At least six fields must come before the dash (id through options), and a type and a source
    // must follow it.
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    RMountEntry e;
    e.id = std::string(f[0]);
    e.device = std::string(f[2]);
    e.root = Unescape(f[3]);
    e.mount_point = Unescape(f[4]);
    e.fs_type = std::string(dash[1]);
    e.source = Unescape(dash[2]);
    e.read_only = HasOption(f[5], "ro");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace oskel
