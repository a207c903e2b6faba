#include "tools/log.h"

#include <cstdio>
#include <mutex>

#include "json/json_text.h"
#include "tools/Utools.h"
#include "tools/fs.h"
#include "tools/status.h"

namespace oskel {

namespace {

std::mutex g_settings_lock;
TLogSettings g_settings;
// One writer at a time in this process: concurrent lines are neither lost nor interleaved.
std::mutex g_write_lock;

// path -> path.1 -> ... -> path.<keep>; the oldest falls off.
void Rotate(const std::string& path, int keep) {
  if (keep <= 0) {
    (void)AppendToOwnFile(path, "", true);
    return;
  }
  for (int i = keep - 1; i >= 1; --i) {
    (void)RenameFile(path + "." + std::to_string(i), path + "." + std::to_string(i + 1));
  }
  (void)RenameFile(path, path + ".1");
}

// Whether the last line could not be written to the log.
bool g_log_failing = false;

// Called under the write lock after each line. While the log cannot be written its lines go to
// stderr (under systemd: the journal), so they go somewhere and the first says why; `line` is
// empty when the echo sends them there already.
void ReportLogWrite(const std::string& path, const Status& written, std::string_view line) {
  if (written.ok()) {
    if (g_log_failing) std::fprintf(stderr, "oskel: the log %s is written again\n", path.c_str());
    g_log_failing = false;
    return;
  }
  if (!g_log_failing) {
    std::fprintf(stderr, "oskel: cannot write the log: %s; its lines go here until it can\n",
                 written.message().c_str());
  }
  g_log_failing = true;
  if (!line.empty()) {
    std::fprintf(stderr, "oskel: %.*s\n", static_cast<int>(line.size()), line.data());
  }
}

}  // namespace

std::string EscapeLogLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    if (const size_t length = oskel::json::RawBreakAt(text, i, &cp); length > 0) {
      oskel::json::AppendUnicodeEscape(out, cp);
      i += length - 1;
    } else if (c >= 0x20) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      oskel::json::AppendUnicodeEscape(out, c);
    }
  }
  return out;
}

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
    const std::string escaped = oskel::EscapeLogLine(Data);
    std::string line = oskel::LogText(escaped);
    line += oskel::LineBreak();
    std::lock_guard<std::mutex> g(oskel::g_write_lock);
    if (!isrewrite && max_bytes > 0 &&
        oskel::FileSize(filename) + line.size() > max_bytes && oskel::FileExists(filename)) {
      oskel::Rotate(filename, keep);
    }
    const oskel::Status written = oskel::AppendToOwnFile(filename, line, isrewrite);
    if (echo) echo(escaped);
    oskel::ReportLogWrite(filename, written, echo ? std::string_view() : escaped);
  } catch (...) {
    // The log is written from error handlers: a failure here loses the line, nothing more.
  }
}
