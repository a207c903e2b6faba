#include "tools/log.h"

#include <mutex>

#include "tools/Utools.h"
#include "tools/fs.h"

namespace oskel {

namespace {

std::mutex g_settings_lock;
TLogSettings g_settings;
// One writer at a time in this process: concurrent lines are neither lost nor interleaved.
std::mutex g_write_lock;

// path -> path.1 -> ... -> path.<keep>; the oldest falls off.
void Rotate(const std::string& path, int keep) {
  if (keep <= 0) {
    (void)AppendToFile(path, "", true);
    return;
  }
  for (int i = keep - 1; i >= 1; --i) {
    (void)RenameFile(path + "." + std::to_string(i), path + "." + std::to_string(i + 1));
  }
  (void)RenameFile(path, path + ".1");
}

}  // namespace

void ConfigureLog(const TLogSettings& settings) {
  std::lock_guard<std::mutex> g(g_settings_lock);
  g_settings = settings;
}

const TLogSettings& LogSettings() {
  std::lock_guard<std::mutex> g(g_settings_lock);
  return g_settings;
}

void Log(std::string_view line) {
  std::string path;
  {
    std::lock_guard<std::mutex> g(g_settings_lock);
    path = g_settings.path;
  }
  if (!path.empty()) Ttools::SaveLog(path, line, false);
}

}  // namespace oskel

void Ttools::SaveLog(const std::string& filename, std::string_view Data, bool isrewrite) noexcept {
  try {
    if (filename.empty()) return;
    std::uint64_t max_bytes;
    int keep;
    std::function<void(std::string_view)> echo;
    {
      std::lock_guard<std::mutex> g(oskel::g_settings_lock);
      max_bytes = oskel::g_settings.max_bytes;
      keep = oskel::g_settings.keep;
      if (filename == oskel::g_settings.path) echo = oskel::g_settings.echo;
    }
    std::string line = oskel::LogText(Data);
    line += oskel::LineBreak();
    std::lock_guard<std::mutex> g(oskel::g_write_lock);
    if (!isrewrite && max_bytes > 0 &&
        oskel::FileSize(filename) + line.size() > max_bytes && oskel::FileExists(filename)) {
      oskel::Rotate(filename, keep);
    }
    (void)oskel::AppendToFile(filename, line, isrewrite);
    if (echo) echo(Data);
  } catch (...) {
    // The log is written from error handlers: a failure here loses the line, nothing more.
  }
}
