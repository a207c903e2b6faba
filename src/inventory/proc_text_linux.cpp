// Readers of the text files the Linux host facts come from.
#include <charconv>
#include <cstdint>
#include <fstream>

#include "inventory/facts_linux.h"

namespace oskel::inventory {

namespace {

// The result is a view into `s` with spaces, tabs, CR and LF cut from both ends; empty or
// all-whitespace input gives an empty view.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Calls fn(line) for each line of `text` until fn returns false.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // Lines split on '\n' only, so a '\r' stays on the line; empty text calls fn never, a trailing
  // '\n' adds no empty line, and "a\n\nb" gives "a", "", "b".
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!fn(text.substr(start, end - start))) return;
    start = end + 1;
  }
}

std::optional<std::uint64_t> LeadingNumber(std::string_view s) {
  s = Trim(s);
  std::uint64_t v = 0;
  // Leading digits after trimming are parsed and the rest is ignored, so " 16384 kB" gives 16384;
  // a sign, no digit or a value over 64 bits gives std::nullopt.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<RMemory> ParseMeminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, colon);
    // A repeated key replaces the earlier value, and a value that does not parse clears it to
    // std::nullopt.
    const std::optional<std::uint64_t> kb = LeadingNumber(line.substr(colon + 1));
    if (key == "MemTotal")
      total = kb;
    else if (key == "MemAvailable")
      available = kb;
    else if (key == "MemFree")
      free = kb;
    else if (key == "Buffers")
      buffers = kb;
    else if (key == "Cached")
      cached = kb;
    return true;
  });
  // A zero total is refused because it is the divisor of the load below.
  if (!total || *total == 0) return std::nullopt;
  std::uint64_t avail = 0;
  if (available) {
    avail = *available;
  } else if (free) {
    // Without MemAvailable, free plus buffers plus cached stands in, the last two counting as 0
    // when absent.
    avail = *free + buffers.value_or(0) + cached.value_or(0);
  } else {
    return std::nullopt;
  }
  // Clamping keeps *total - avail from wrapping as an unsigned value.
  if (avail > *total) avail = *total;
  RMemory m;
  m.total_bytes = *total * 1024;
  // Used share rounded to nearest: total 3 kB with 1 kB available gives (2 * 100 + 1) / 3 = 67.
  m.load_percent = static_cast<int>(((*total - avail) * 100 + *total / 2) / *total);
  return m;
}

std::optional<std::string> CpuinfoValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    // The key is compared trimmed, so "model name\t: x" matches "model name"; the first match wins
    // and stops the walk.
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != key) return true;
    found = std::string(Trim(line.substr(colon + 1)));
    return false;
  });
  return found;
}

std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  ForEachLine(text, [&](std::string_view line) {
    line = Trim(line);
    const size_t eq = line.find('=');
    // Indented comments are skipped, but the key is not trimmed at its end, so "NAME =x" does not
    // match "NAME".
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) return true;
    if (line.substr(0, eq) != key) return true;
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    // Only a value that starts and ends with the same quote is unquoted; "'abc" keeps its quote.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        // Inside double quotes a backslash escapes $ " \ and `, as in the shell.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size() &&
            std::string_view("$\"\\`").find(raw[i + 1]) != std::string_view::npos) {
          // The backslash is dropped and the next character kept: "a\"b" gives a"b, "a\nb" keeps
          // its backslash, and single quotes take everything literally.
          ++i;
        }
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    found = value;
    return false;
  });
  return found;
}

bool ParseKernelRelease(std::string_view release, int* major, int* minor, int* patch) {
  const char* p = release.data();
  const char* const end = release.data() + release.size();
  auto number = [&](int* out) {
    auto [next, ec] = std::from_chars(p, end, *out);
    if (ec != std::errc()) return false;
    p = next;
    return true;
  };
  int a = 0, b = 0, c = 0;
  // A major number and a dot are required; "5.15.0-91-generic" gives 5, 15, 0, and "6.1" gives
  // patch 0. The outputs are written only on success.
  if (!number(&a) || p == end || *p != '.') return false;
  ++p;
  if (!number(&b)) return false;
  if (p != end && *p == '.') {
    ++p;
    if (!number(&c)) c = 0;
  }
  *major = a;
  *minor = b;
  *patch = c;
  return true;
}

std::vector<std::string> InstalledDpkgPackages(std::string_view status_text) {
  std::vector<std::string> names;
  std::string package;
  bool installed = false;
  // This ends one stanza: its name is kept only if its Status line said installed, and the state
  // is reset.
  auto finish = [&] {
    if (installed && !package.empty()) names.push_back(package);
    package.clear();
    installed = false;
  };
  ForEachLine(status_text, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty()) {
      finish();
    } else if (line.rfind("Package:", 0) == 0) {
      package = std::string(Trim(line.substr(8)));
    } else if (line.rfind("Status:", 0) == 0) {
      // "want flag status": the package is on the system only when the last word is "installed".
      const std::string_view words = Trim(line.substr(7));
      const size_t last = words.find_last_of(" \t");
      // "install ok installed" keeps the package and "deinstall ok config-files" does not.
      installed = words.substr(last == std::string_view::npos ? 0 : last + 1) == "installed";
    }
    return true;
  });
  // A file without a final blank line leaves its last stanza open until here.
  finish();
  return names;
}

std::optional<std::string> ReadTextFile(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[65536];
  // Reads go in 64 KiB chunks while under the cap, so the text can overrun max_bytes by up to one
  // chunk and is cut back below.
  while (text.size() < max_bytes && in.read(buf, sizeof buf).gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  // End of file sets only eofbit and failbit, so only a read error returns std::nullopt here.
  if (in.bad()) return std::nullopt;
  if (text.size() > max_bytes) text.resize(max_bytes);
  return text;
}

}  // namespace oskel::inventory
