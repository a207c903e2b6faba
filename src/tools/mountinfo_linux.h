// The mount table of a process (/proc/PID/mountinfo), parsed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oskel {

struct RMountEntry {
  std::string id;           // the mount's id (a new mount gets a new one)
  std::string device;       // "major:minor": the file system
  std::string root;         // the folder of the file system that this mount shows
  std::string mount_point;  // unescaped
  std::string fs_type;
  std::string source;
  bool read_only = false;
};

// The entries of a mountinfo text, in order; malformed lines are skipped.
std::vector<RMountEntry> ParseMountInfo(std::string_view text);

}  // namespace oskel
