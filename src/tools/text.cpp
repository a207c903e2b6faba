// The text helpers of Ttools and the one instance.
#include "tools/Utools.h"
#include "tools/fs.h"

Ttools* mtools = nullptr;

// Drops control bytes below 32, double quotes and backslashes. Bytes of 128 and up are kept, so
// UTF-8 passes through.
std::string Ttools::stripSpecialChar(std::string_view str) {
  std::string out;
  out.reserve(str.size());
  for (char c : str) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || c == '"' || c == '\\') continue;
    out += c;
  }
  return out;
}

// Returns the text before the first occurrence of `ch`, e.g. ("a=b", "=") gives "a". Returns ""
// when `ch` is empty or absent.
std::string Ttools::CutStringByCharacter(std::string_view s, std::string_view ch) {
  if (ch.empty()) return "";
  size_t at = s.find(ch);
  if (at == std::string_view::npos) return "";
  return std::string(s.substr(0, at));
}

void Ttools::SaveToTextFile(const std::string& filename, std::string_view Data) {
  std::string text;
  size_t start = 0;
  // CR, LF and CRLF each become one LineBreak(), so "a\r\nb\n" is written as "a", a break, "b", a
  // break.
  while (start <= Data.size()) {
    size_t end = Data.find_first_of("\r\n", start);
    std::string_view line = Data.substr(start, end == std::string_view::npos ? end : end - start);
    // A final line break does not add an empty line after it, while empty Data still writes a
    // single break.
    if (end == std::string_view::npos && line.empty() && start == Data.size() && start > 0) break;
    text.append(line);
    text.append(oskel::LineBreak());
    if (end == std::string_view::npos) break;
    start = end + ((Data[end] == '\r' && end + 1 < Data.size() && Data[end + 1] == '\n') ? 2 : 1);
  }
  oskel::Status s = oskel::AppendToFile(filename, text, true);
  // A failed append is raised as EToolsError carrying the Status message.
  if (!s.ok()) throw EToolsError(s.message());
}
