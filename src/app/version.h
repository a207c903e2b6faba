// The program's version: the CMake project's version and the git commit it was built from.
#pragma once

#include <string>

namespace oskel::app {

// "oskel 0.1.0 (commit 0123456789ab)"; "-dirty" follows the commit when tracked files differed
// from it at build time, and without a git checkout the commit part is left out.
std::string VersionText();

}  // namespace oskel::app
