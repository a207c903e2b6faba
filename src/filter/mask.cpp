/*
 * Matches a rule's mask against a name, ignoring case, with a linear glob that remembers only the
 * last star; a failed match retries with that star taking one more character.
 */
#include "filter/mask.h"

#include <cctype>

namespace {

bool SameChar(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

}  // namespace

bool KitMaskMatches(std::string_view mask, std::string_view name) {
  if (mask == "*.*" || mask == "*") return true;
  // Iterative glob with single backtrack point: linear in practice, no recursion.
  size_t m = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || (mask[m] != '*' && SameChar(mask[m], name[n])))) {
      ++m;
      ++n;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // Backtracking: for "a*c" on "abc", 'b' fails against 'c', so the star takes 'b' and 'c'
      // then matches.
      m = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}
