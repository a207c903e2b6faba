/*
 * The commit is appended to the version only when the build recorded one.
 */
#include "app/version.h"

#include "oskel_version.h"

namespace oskel::app {

std::string VersionText() {
  std::string text = "oskel " OSKEL_VERSION;
  const std::string commit = OSKEL_COMMIT;
  if (!commit.empty()) text += " (commit " + commit + ")";
  return text;
}

}  // namespace oskel::app
