#include "app/data_paths.h"

#include <filesystem>
#include <system_error>

#include "tools/fs.h"

namespace oskel::app {

namespace {

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Whether the folder of `file` exists or could be made: the nearest path above it that exists is
// a folder.
bool FolderCanBeMade(const std::string& file) {
  std::error_code ec;
  std::filesystem::path p = PathOf(file).parent_path();
  while (!p.empty() && !std::filesystem::exists(p, ec) && p != p.parent_path()) {
    p = p.parent_path();
  }
  return p.empty() || std::filesystem::is_directory(p, ec);
}

// Why `path` cannot be used as the kind of file `log` says; "" when it can. Makes its folder, and
// for the log the file.
std::string CannotUse(const std::string& path, bool log) {
  Status st = EnsureParentDirectory(path);
  if (st.ok() && log) st = AppendToOwnFile(path, "", false);
  return st.ok() ? "" : st.message();
}

// Looks at (or, with kCreate, prepares) one default path; moves it to `fallback` when it cannot
// be used.
void Choose(const char* what, bool log, std::string* path, const std::string& fallback,
            TPathMode mode, std::vector<RPathMove>* moves) {
  if (fallback.empty() || path->empty() || *path == fallback) return;
  std::string why;
  if (mode == TPathMode::kCreate) {
    why = CannotUse(*path, log);
  } else if (!FileExists(*path) && (FileExists(fallback) || !FolderCanBeMade(*path))) {
    why = FileExists(fallback) ? "it does not exist and " + fallback + " does"
                               : "its folder cannot be made";
  }
  if (why.empty()) return;
  if (mode == TPathMode::kCreate) {
    // The fallback folder may exist already (an installer put a sample config there, with the
    // list it inherits from ProgramData): it gets the sensor's own list, as one made now has it
    // from the start. A failure here shows when the file is opened.
    const std::u8string folder = PathOf(fallback).parent_path().u8string();
    if (FileExists(std::string(folder.begin(), folder.end()))) {
      (void)ProtectParentDirectory(fallback);
    } else {
      (void)EnsureParentDirectory(fallback);
    }
  }
  moves->push_back(RPathMove{what, *path, fallback, why});
  *path = fallback;
}

}  // namespace

std::vector<RPathMove> MoveUnusableDefaults(TServiceSettings* s, const RFallbackPaths& fallback,
                                            TPathMode mode) {
  std::vector<RPathMove> moves;
  if (!s->db_named) Choose("database", false, &s->db, fallback.db, mode, &moves);
  if (!s->log_named) Choose("log", true, &s->log, fallback.log, mode, &moves);
  return moves;
}

std::string DescribeMoves(const std::vector<RPathMove>& moves) {
  std::string text;
  for (const RPathMove& m : moves) {
    if (!text.empty()) text += "; ";
    text += "the " + m.what + " is " + m.to + ", since the default " + m.from +
            " cannot be used (" + m.why + ")";
  }
  if (!text.empty()) text += ". Settings db and log in a config file (--config) name other places.";
  return text;
}

}  // namespace oskel::app
