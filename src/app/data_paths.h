// Where the sensor keeps its store and log when the platform's default folders cannot hold them
// (Windows: the defaults are on drive D:, which many machines do not have).
#pragma once

#include <string>
#include <vector>

#include "service/settings.h"

namespace oskel::app {

// The fallback's files (Windows: %ProgramData%\Oskel\data.db and log.txt); empty where the
// platform has none (Linux: /var/lib and /var/log are always there).
struct RFallbackPaths {
  std::string db, log;
};

// One path that moved: "database" or "log", from the default to the fallback, and why.
struct RPathMove {
  std::string what, from, to, why;
};

enum class TPathMode {
  // The sensor itself (run, the service, init, replay): the default's folder is made; where it
  // cannot be (and, for the log, where the file cannot be written) the path moves, and the
  // fallback's folder is made and given the protected access list.
  kCreate,
  // Only looking (status, /INSTALL): nothing is made. A default whose file exists stays; else a
  // fallback whose file exists is taken; else the default stays when the nearest folder above it
  // that exists is a folder (it could be made), and moves when not (no drive D:).
  kLook,
};

// Moves the db and log of `s` that no config file or flag named to `fallback` where their default
// cannot be used. An empty fallback path moves nothing. The moves, in the order database, log.
std::vector<RPathMove> MoveUnusableDefaults(TServiceSettings* s, const RFallbackPaths& fallback,
                                            TPathMode mode);

// One text for the moves: which default could not be used and why, and where each went.
std::string DescribeMoves(const std::vector<RPathMove>& moves);

}  // namespace oskel::app
