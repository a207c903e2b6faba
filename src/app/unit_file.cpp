/*
 * Joins argv into one ExecStart command line, quoting each word as needed, and puts it in place of
 * the first placeholder in the unit template.
 */
#include "app/unit_file.h"

#include <string_view>

#include "unit_template.h"

namespace oskel::app {

namespace {

// systemd expands "%x" specifiers and "$NAME" in ExecStart: both are doubled to stay literal.
std::string QuoteWord(const std::string& word) {
  const bool quote = word.empty() || word.find_first_of(" \t\"'\\") != std::string::npos;
  std::string out = quote ? "\"" : "";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    // e.g. "50%" becomes "50%%" and "$HOME" becomes "$$HOME"; a blank in a word adds the
    // surrounding quotes.
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return quote ? out + "\"" : out;
}

}  // namespace

std::string UnitFileText(const std::vector<std::string>& argv) {
  std::string exec;
  for (const std::string& word : argv) exec += (exec.empty() ? "" : " ") + QuoteWord(word);
  std::string text = kUnitTemplate;
  constexpr std::string_view kPlace = "@OSKEL_EXEC_START@";
  const size_t at = text.find(kPlace);
  if (at != std::string::npos) text.replace(at, kPlace.size(), exec);
  return text;
}

}  // namespace oskel::app
