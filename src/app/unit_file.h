// The systemd unit Oskel_Travune.service: one template (packaging/linux/Oskel_Travune.service.in)
// serves the Debian package and `oskel /INSTALL`.
#pragma once

#include <string>
#include <vector>

namespace oskel::app {

// The unit with ExecStart running `argv`; each word with a blank, a quote or a backslash is
// quoted as systemd reads it.
std::string UnitFileText(const std::vector<std::string>& argv);

}  // namespace oskel::app
