/*
 * Checks KitMaskMatches as Windows file masks: names match without regard to case, * spans dots
 * and backslashes, ? matches exactly one character, and *.* matches even a name without a dot.
 */
#include <gtest/gtest.h>

#include "filter/mask.h"

TEST(KitMask, MatchesAsWindowsMasks) {
  // An empty mask matches only an empty name.
  struct Case {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true},       {"*.*", "a.b.c", true},      {"*.exe", "SETUP.EXE", true},
      {"*.exe", "setup.exe.txt", false}, {"*.exe", "exe", false}, {"cmd.exe", "CMD.exe", true},
      {"cmd.exe", "xcmd.exe", false}, {"?.dat", "a.dat", true},    {"?.dat", "ab.dat", false},
      {"*CurrentVersion\\Run*", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", true},
      {"*CurrentVersion\\Run*", "HKLM\\SOFTWARE\\Classes", false}, {"", "", true}, {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KitMaskMatches(c.mask, c.name), c.match) << c.mask << " vs " << c.name;
  }
}
