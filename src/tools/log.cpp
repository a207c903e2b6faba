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

// The log's failing state, under the write lock: whether the last line could not be written, and
// the lines missed since (for report_state).
struct TLogFailure {
  bool failing = false;
  std::string missed;  // as many of them as kMissedBytes holds, one a line
  std::size_t missed_lines = 0, dropped_lines = 0;
};
TLogFailure g_failure;

std::string MissedSummary() {
  if (g_failure.missed_lines == 0) return "no other line was missed";
  std::string text = std::to_string(g_failure.missed_lines) + " lines were missed";
  if (g_failure.dropped_lines > 0) {
    text += " (the last " + std::to_string(g_failure.dropped_lines) + " not kept)";
  }
  return text + ":" + std::string(LineBreak()) + g_failure.missed;
}

// Enters the failing state (once) with why.
void StartFailing(const std::string& why, std::string_view line,
                  const std::function<void(bool, std::string_view)>& report) {
  if (g_failure.failing) return;
  g_failure = TLogFailure{};
  g_failure.failing = true;
  if (report) {
    std::string text = "cannot write the log: " + why +
                       ". Its lines are kept and reported together when it is written again or "
                       "the sensor stops.";
    if (!line.empty()) text += " The line: " + std::string(line);
    report(true, text);
  } else {
    std::fprintf(stderr, "oskel: cannot write the log: %s; its lines go here until it can\n",
                 why.c_str());
  }
}

// Called under the write lock after each line. While the log cannot be written its lines go to
// report_state in one text when it recovers, or else to stderr (under systemd: the journal), so
// they go somewhere and the first says why; `echoed` when the echo sent `line` there already.
void ReportLogWrite(const std::string& path, const Status& written, std::string_view line,
                    bool echoed, const std::function<void(bool, std::string_view)>& report) {
  if (written.ok()) {
    if (g_failure.failing) {
      if (report) {
        report(false, "the log " + path + " is written again; " + MissedSummary());
      } else {
        std::fprintf(stderr, "oskel: the log %s is written again\n", path.c_str());
      }
    }
    g_failure = TLogFailure{};
    return;
  }
  if (!g_failure.failing) {
    StartFailing(written.message(), line, report);
    if (report) return;  // the line is in the report
  } else if (report) {
    ++g_failure.missed_lines;
    if (g_failure.missed.size() + line.size() + 2 <= kMissedBytes) {
      g_failure.missed.append(line);
      g_failure.missed.append(LineBreak());
    } else {
      ++g_failure.dropped_lines;
    }
    return;
  }
  if (!echoed) std::fprintf(stderr, "oskel: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

namespace {

// Appends `text` escaped as EscapeLogLine escapes it: runs of bytes that need nothing go in one
// append (a batch line is mostly such a run).
void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t copied = 0;  // text[copied, i) waits to be appended in one piece
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    std::size_t length = 0;
    if (c < 0x20) {
      length = 1;
    } else if (c == 0x7F || c == 0xC2 || c == 0xE2) {
      length = oskel::json::RawBreakAt(text, i, &cp);
    }
    if (length == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + copied, i - copied);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      oskel::json::AppendUnicodeEscape(out, c < 0x20 ? c : cp);
    }
    i += length;
    copied = i;
  }
  out.append(text.data() + copied, text.size() - copied);
}

}  // namespace

std::string EscapeLogLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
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

Status CheckLogWritable() {
  const TLogSettings settings = LogSettings();
  if (settings.path.empty()) return Status::Ok();
  std::lock_guard<std::mutex> g(g_write_lock);
  Status st = EnsureParentDirectory(settings.path);
  if (st.ok()) st = AppendToOwnFile(settings.path, "", false);
  if (!st.ok() && settings.report_state) StartFailing(st.message(), "", settings.report_state);
  return st;
}

void FinishLog() {
  const TLogSettings settings = LogSettings();
  std::lock_guard<std::mutex> g(g_write_lock);
  if (g_failure.failing && g_failure.missed_lines > 0 && settings.report_state) {
    settings.report_state(true, "the sensor stops while the log " + settings.path +
                                    " cannot be written; " + MissedSummary());
  }
  g_failure = TLogFailure{};
}

namespace {

// `head` and `text` as one line of the log at `filename`: Ttools::SaveLog's work, without joining
// the two first.
void WriteLine(const std::string& filename, std::string_view head, std::string_view text,
               bool isrewrite) noexcept {
  try {
    if (filename.empty()) return;
    std::uint64_t max_bytes;
    int keep;
    std::function<void(std::string_view)> echo;
    std::function<void(bool, std::string_view)> report;
    {
      std::lock_guard<std::mutex> g(g_settings_lock);
      max_bytes = g_settings.max_bytes;
      keep = g_settings.keep;
      if (filename == g_settings.path) {
        echo = g_settings.echo;
        report = g_settings.report_state;
      }
    }
    // The line is escaped into one buffer with room for its line break; where the file holds
    // the text as it is (Linux) that buffer is what is written, with no copy of a batch line.
    const std::string_view line_break = LineBreak();
    std::string buffer;
    buffer.reserve(head.size() + text.size() + line_break.size());
    AppendEscaped(buffer, head);
    AppendEscaped(buffer, text);
    const size_t length = buffer.size();
    std::string converted;  // the file's bytes where they are not the UTF-8 text
    if (LogTextIsUtf8()) {
      buffer += line_break;
    } else {
      converted = LogText(buffer);
      converted += line_break;
    }
    const std::string_view escaped(buffer.data(), length);
    const std::string_view line = LogTextIsUtf8() ? std::string_view(buffer) : converted;
    std::lock_guard<std::mutex> g(g_write_lock);
    if (!isrewrite && max_bytes > 0 && FileSize(filename) + line.size() > max_bytes &&
        FileExists(filename)) {
      Rotate(filename, keep);
    }
    const Status written = AppendToOwnFile(filename, line, isrewrite);
    if (echo) echo(escaped);
    ReportLogWrite(filename, written, escaped, static_cast<bool>(echo), report);
  } catch (...) {
    // The log is written from error handlers: a failure here loses the line, nothing more.
  }
}

std::string ConfiguredPath() {
  std::lock_guard<std::mutex> g(g_settings_lock);
  return g_settings.path;
}

}  // namespace

void Log(std::string_view line) { WriteLine(ConfiguredPath(), "", line, false); }

void Log(std::string_view head, std::string_view text) {
  WriteLine(ConfiguredPath(), head, text, false);
}

}  // namespace oskel

void Ttools::SaveLog(const std::string& filename, std::string_view Data, bool isrewrite) noexcept {
  oskel::WriteLine(filename, "", Data, isrewrite);
}
