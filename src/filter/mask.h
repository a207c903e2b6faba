// Name masks as the kit's rules use them, with Windows semantics: '*' matches any run of
// characters, '?' one character, letter case is ignored (ASCII), and "*.*" matches every name,
// with or without a dot.
#pragma once

#include <string_view>

bool KitMaskMatches(std::string_view mask, std::string_view name);
