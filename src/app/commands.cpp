#include "app/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/platform.h"
#include "app/run_loop.h"
#include "app/status_json.h"
#include "app/tick_line.h"
#include "app/version.h"
#include "filter/kit.h"
#include "filter/scripted/script_feed.h"
#include "inventory/UComputer.h"
#include "service/UMain.h"
#include "tools/fs.h"
#include "tools/log.h"

namespace oskel::app {

namespace {

int Fail(const std::string& message) {
  std::cerr << "oskel: " << message << "\n";
  return 1;
}

std::string StoreLockPath(const std::string& db) { return db + "-lock"; }

std::vector<std::string> OwnFiles(const TServiceSettings& s) {
  std::vector<std::string> files = {s.db, s.db + "-wal", s.db + "-shm", s.db + "-journal", s.log,
                                    s.db + "-lock"};
  for (int i = 1; i <= s.log_keep; ++i) files.push_back(s.log + "." + std::to_string(i));
  return files;
}

// Opens the store of `svc`, creating the database folder first.
Status OpenStoreAt(TOskel_Travune& svc, const TServiceSettings& s) {
  Status st = EnsureParentDirectory(s.db);
  if (st.ok()) st = svc.Open(PlatformConfigDefaults());
  if (!st.ok()) return Status::Error("cannot open the database " + s.db + ": " + st.message());
  return st;
}

// OpenStoreAt; false after one line in the log and on stderr.
bool OpenStore(TOskel_Travune& svc, const TServiceSettings& s) {
  const Status st = OpenStoreAt(svc, s);
  if (!st.ok()) {
    Log(st.message());
    Fail(st.message());
    return false;
  }
  return true;
}

constexpr int kLockRetries = 10;
constexpr auto kLockRetryPause = std::chrono::milliseconds(50);

// Takes the store of `s` for this process (one sensor per store); an error names the process that
// holds it.
Status LockStore(const TServiceSettings& s, std::unique_ptr<TStoreLock>* lock) {
  Status st = EnsureParentDirectory(s.db);
  if (st.ok()) st = TStoreLock::Acquire(StoreLockPath(s.db), lock);
  // `status`, `init` and `replay` hold the lock for a moment to learn whether a sensor runs: a
  // sensor that starts just then asks again before it gives up. Another sensor holds it for good.
  for (int retry = 0; !st.ok() && !*lock && retry < kLockRetries; ++retry) {
    std::this_thread::sleep_for(kLockRetryPause);
    st = TStoreLock::Acquire(StoreLockPath(s.db), lock);
  }
  if (!st.ok()) return Status::Error("cannot run on " + s.db + ": " + st.message());
  return st;
}

// The status line of an upload tick; `last` holds the counts of the line before.
std::string TickLine(TOskel_Travune& svc, TStoreCounts* last) {
  TStoreCounts now;
  const Status st = svc.Store().Counts(&now);
  const std::string line =
      FormatTickLine(FormatTimestamp(std::chrono::system_clock::now()).substr(11),
                     st.ok() ? &now : nullptr, *last, st.message(), svc.LastTick());
  if (st.ok()) *last = now;
  return line;
}

// Feeds `script` through the started monitors: each refused line is logged, and on `err` when
// given; the result as FeedScriptFile gives it.
Status Replay(const std::string& script, int* fed, std::ostream* err) {
  return FeedScriptFile(script, fed, [err](const std::string& bad) {
    Log("replay: " + bad);
    if (err != nullptr) *err << "oskel: " << bad << "\n";
  });
}

}  // namespace

bool PrepareLog(const TServiceSettings& s, const TEventSink& events) {
  TLogSettings log{s.log, s.log_max_bytes, s.log_keep, JournalEcho(), {}};
  if (events) {
    log.report_state = [events](bool failing, std::string_view text) {
      events(failing ? TEventKind::kWarning : TEventKind::kInformation, std::string(text));
    };
  }
  ConfigureLog(log);
  const Status st = CheckLogWritable();
  if (!st.ok() && !events) {
    Fail("cannot write the log " + s.log + ": " + st.message());
    return false;
  }
  return true;
}

std::string DescribeServicePaths(TServiceSettings s) {
  const std::vector<RPathMove> moves =
      MoveUnusableDefaults(&s, FallbackDataPaths(), TPathMode::kLook);
  auto line = [&moves](const char* label, const char* what, const std::string& path) {
    std::string text = std::string(label) + path;
    for (const RPathMove& m : moves) {
      if (m.what == what) text += " (the default " + m.from + " cannot be used: " + m.why + ")";
    }
    return text + "\n";
  };
  return line("database: ", "database", s.db) +
         line("log: ", "log", s.log.empty() ? "(none)" : s.log);
}

int RunSensor(const TServiceSettings& s) {
  TRunLoop loop;
  const TStopHandler stop([&loop] { loop.Stop(); });  // gone before the loop
  const bool terminal = StdoutIsTerminal();
  int code = RunSensorLoop(
      s, loop,
      [&] {
        if (terminal) {
          // The running service's own settings: a default may have moved to the fallback.
          const TServiceSettings& now = Oskel_Travune != nullptr ? Oskel_Travune->Settings() : s;
          std::cout << "oskel: running (database " << now.db << ", log " << now.log
                    << ", collector " << now.collector << ", tick " << now.tick_ms
                    << " ms); Ctrl+C stops" << std::endl;
        }
      },
      terminal);
  if (code == 0 && terminal) std::cout << "oskel: stopped" << std::endl;
  return code;
}

int RunSensorLoop(const TServiceSettings& settings, TRunLoop& loop,
                  const std::function<void()>& started, bool terminal, const TEventSink& events) {
  TServiceSettings s = settings;
  const std::string moved =
      DescribeMoves(MoveUnusableDefaults(&s, FallbackDataPaths(), TPathMode::kCreate));
  if (!PrepareLog(s, events)) return 1;
  if (!moved.empty()) {
    Log(moved);
    if (terminal) std::cout << "oskel: " << moved << std::endl;
    if (events) events(TEventKind::kWarning, moved);
  }
  // A failure before the service runs: the log, stderr and (the service) an error entry.
  const auto stop = [&events](const std::string& why) {
    Log(why);
    if (events) events(TEventKind::kError, why);
    FinishLog();
    return Fail(why);
  };
  if (!s.replay.empty()) {
    if (!FileExists(s.replay)) return stop("no script at " + s.replay);
    SetKitBackend(TKitBackend::Scripted);
  }
  // Credentials that cannot be used stop the start: one line, never a token's text.
  if (Status st = CheckUploadCredentials(s); !st.ok()) {
    Log(st.message());
    return Fail(st.message());
  }
  SetKitOwnFiles(OwnFiles(s));
  std::unique_ptr<TStoreLock> lock;  // held until the service is gone
  Status st = LockStore(s, &lock);
  if (!st.ok()) return stop(st.message());
  TOskel_Travune svc(s, SystemClock());
  st = OpenStoreAt(svc, s);
  if (!st.ok()) return stop(st.message());
  // A stop cuts short what the service is doing (a post, a file being read); removed before the
  // service goes.
  loop.SetStopHook([&svc] { svc.Stop(); });
  struct TUnhook {
    TRunLoop& loop;
    ~TUnhook() { loop.SetStopHook(nullptr); }
  } unhook{loop};
  Oskel_Travune = &svc;
  svc.ServiceStart();
  started();
  // The monitors carry on quietly without a source that cannot start: say why here.
  for (const std::string& failure : TakeKitStartFailures()) {
    Log(failure);
    if (terminal) std::cout << "oskel: " << failure << std::endl;
  }
  if (!s.replay.empty()) {
    int fed = 0;
    Status st = Replay(s.replay, &fed, terminal ? &std::cerr : nullptr);
    std::string line = "replayed " + std::to_string(fed) + " events from " + s.replay;
    if (!st.ok()) line += "; " + st.message();
    Log(line);
    if (terminal) std::cout << "oskel: " << line << std::endl;
  }
  TStoreCounts last;  // the counts the next status line compares with
  if (terminal) (void)svc.Store().Counts(&last);
  loop.Run(s.tick_ms, [&] {
    svc.Timer1Timer();
    if (terminal && svc.LastTick().upload_due) std::cout << TickLine(svc, &last) << std::endl;
  });
  Oskel_Travune = nullptr;
  FinishLog();
  return 0;
}

int InitDatabase(const TServiceSettings& settings) {
  // The database only: `init` writes no log, so it neither makes nor moves one.
  TServiceSettings s = settings;
  RFallbackPaths fallback = FallbackDataPaths();
  fallback.log.clear();
  (void)MoveUnusableDefaults(&s, fallback, TPathMode::kCreate);
  TOskel_Travune svc(s, SystemClock());
  if (!OpenStore(svc, s)) return 1;
  std::cout << "database ready: " << s.db << "\n";
  return 0;
}

namespace {

// What a File row's Filter watches (the meaning the file monitor gives it).
std::string FileFilterMeaning(int32_t filter) {
  switch (filter) {
    case 0:
      return "nothing";
    case 1:
      return "the executable set (Filter 1)";
    case 2:
      return "every file (Filter 2)";
    default:
      return "nothing (Filter " + std::to_string(filter) + " is not a setting)";
  }
}

// "file rules: the executable set (Filter 1)" when Write, Create and Delete agree; each apart
// otherwise. Read is named when it watches something.
std::string FileRulesLine(const std::vector<TConfigRow>& rows) {
  std::vector<std::pair<std::string, int32_t>> file;
  for (const TConfigRow& r : rows) {
    if (r.object == "File") file.emplace_back(r.action, r.filter);
  }
  std::string changes, reads;
  bool same = true;
  int32_t first = -1;
  for (const auto& [action, filter] : file) {
    if (action == "Read") {
      if (filter != 0) reads = "; reads: " + FileFilterMeaning(filter);
      continue;
    }
    if (first == -1) first = filter;
    same = same && filter == first;
    changes += (changes.empty() ? "" : ", ") + action + ": " + FileFilterMeaning(filter);
  }
  if (first == -1) return "file rules: none";
  return "file rules: " + (same ? FileFilterMeaning(first) : changes) + reads;
}

}  // namespace

namespace {

// Seconds since a "yyyy-mm-dd hh:mm:ss" local time; -1 when the text is not one.
long long AgeOfLocalTime(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) return -1;
  tm.tm_isdst = -1;
  const std::time_t then = std::mktime(&tm);
  if (then == static_cast<std::time_t>(-1)) return -1;
  return std::max<long long>(0, static_cast<long long>(std::time(nullptr) - then));
}

// The age of a file in seconds; -1 when it cannot be read.
long long FileAgeSeconds(const std::string& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::filesystem::file_time_type::clock::now() - written)
      .count();
}

// `oskel status --json`: one line, and the health as the exit code.
int ShowStatusJson(const TServiceSettings& s) {
  RStatusFacts f;
  f.version = VersionText();
  f.database = s.db;
  f.upload_every_s = s.tick_ms * 4 / 1000;
  if (FileExists(s.db)) {
    // Whether a sensor holds the store: the lock is taken and let go at once when none does.
    std::unique_ptr<TStoreLock> probe;
    f.running = !TStoreLock::Acquire(StoreLockPath(s.db), &probe).ok() && !probe;
    probe.reset();
    TOskel_Travune svc(s, SystemClock());
    if (OpenStore(svc, s)) {
      TStoreCounts c;
      if (svc.Store().Counts(&c).ok()) {
        f.pending = c.pending;
        f.complete = c.complete;
        f.sent = c.sent;
      }
      TBacklog backlog;
      if (svc.Store().Backlog(&backlog).ok()) {
        f.unsent = backlog.unsent;
        f.refused = backlog.refused;
        f.oldest_unsent = backlog.oldest;
        f.oldest_unsent_age_s = backlog.oldest.empty() ? -1 : AgeOfLocalTime(backlog.oldest);
      }
      std::vector<TConfigRow> rows;
      if (svc.Store().ConfigRows(&rows).ok()) f.file_rules = FileRulesLine(rows);
    }
    const std::string status_file = TOskel_Travune::StatusFilePath(s.db);
    if (ReadOwnFile(status_file, &f.status_text, 64 * 1024).ok() && !f.status_text.empty()) {
      f.status_age_s = FileAgeSeconds(status_file);
    } else {
      f.status_text.clear();
    }
  }
  std::printf("%s\n", StatusJson(f).c_str());
  return JudgeHealth(f).exit_code;
}

}  // namespace

int ShowStatus(const TServiceSettings& settings, bool json) {
  // Where the service keeps them: a default that cannot be used is in the fallback folder.
  TServiceSettings s = settings;
  (void)MoveUnusableDefaults(&s, FallbackDataPaths(), TPathMode::kLook);
  if (json) return ShowStatusJson(s);
  if (!FileExists(s.db)) return Fail("no database at " + s.db + " (create it with `oskel init`)");
  TOskel_Travune svc(s, SystemClock());
  if (!OpenStore(svc, s)) return 1;
  TStoreCounts c;
  Status st = svc.Store().Counts(&c);
  if (!st.ok()) return Fail("cannot read " + s.db + ": " + st.message());
  std::vector<TConfigRow> rows;
  st = svc.Store().ConfigRows(&rows);
  if (!st.ok()) return Fail("cannot read the Config table of " + s.db + ": " + st.message());
  std::printf("version   %s\n", VersionText().c_str());
  std::printf("database  %s\n", s.db.c_str());
  std::printf("events    pending %lld, complete %lld, sent %lld, set aside %lld\n",
              static_cast<long long>(c.pending), static_cast<long long>(c.complete),
              static_cast<long long>(c.sent), static_cast<long long>(c.set_aside));
  TBacklog backlog;
  if (svc.Store().Backlog(&backlog).ok()) {
    std::printf("backlog   %lld unsent%s%s; %lld set aside as refused by the collector\n",
                static_cast<long long>(backlog.unsent),
                backlog.oldest.empty() ? "" : ", the oldest from ", backlog.oldest.c_str(),
                static_cast<long long>(backlog.refused));
  }
  // What the running sensor last wrote about itself.
  std::string sensor;
  if (ReadOwnFile(TOskel_Travune::StatusFilePath(s.db), &sensor, 64 * 1024).ok() &&
      !sensor.empty()) {
    std::printf("\nsensor\n");
    // Rewritten after every upload tick: one older than three upload intervals is from a sensor
    // that is gone or cannot write beside its store (a read-only file system, a full disk).
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(TOskel_Travune::StatusFilePath(s.db), ec);
    const long long age_s =
        ec ? 0
           : std::chrono::duration_cast<std::chrono::seconds>(
                 std::filesystem::file_time_type::clock::now() - written)
                 .count();
    const long long every_s = s.tick_ms * 4 / 1000;
    if (!ec && age_s * 1000 > s.tick_ms * 4 * 3) {
      std::printf("  stale: not rewritten for %lld s (every %lld s while its sensor runs and can "
                  "write it)\n",
                  age_s, every_s);
    }
    std::istringstream lines(sensor);
    for (std::string line; std::getline(lines, line);) std::printf("  %s\n", line.c_str());
  }
  std::printf("\nConfig\n  %-10s %-10s %s\n", "Object", "Action", "Filter");
  for (const TConfigRow& r : rows) {
    std::printf("  %-10s %-10s %d\n", r.object.c_str(), r.action.c_str(), r.filter);
  }
  std::printf("%s\n", FileRulesLine(rows).c_str());
  TComputer host(s.collector);
  host.getFullInfo();
  std::printf("\n%s", DescribeHost(host.mComInfo).c_str());
  return 0;
}

int ReplayScript(const TServiceSettings& settings, const std::string& script) {
  if (!FileExists(script)) return Fail("no script at " + script);
  TServiceSettings s = settings;
  (void)MoveUnusableDefaults(&s, FallbackDataPaths(), TPathMode::kCreate);
  if (!PrepareLog(s)) return 1;
  SetKitBackend(TKitBackend::Scripted);
  TOskel_Travune svc(s, SystemClock());
  if (!OpenStore(svc, s)) return 1;
  // Beside a running sensor the upload journal is that sensor's: not recovered here.
  std::unique_ptr<TStoreLock> lock;
  const bool alone = TStoreLock::Acquire(StoreLockPath(s.db), &lock).ok();
  TStoreCounts before, after;
  (void)svc.Store().Counts(&before);
  svc.ServiceStart(/*with_inventory=*/false, /*owns_journal=*/alone);
  int fed = 0;
  Status st = Replay(script, &fed, &std::cerr);
  (void)svc.Store().Counts(&after);
  long long stored = (after.pending + after.complete + after.sent + after.set_aside) -
                     (before.pending + before.complete + before.sent + before.set_aside);
  std::printf("replayed %d events from %s; %lld rows stored in %s\n", fed, script.c_str(), stored,
              s.db.c_str());
  if (!st.ok()) return Fail(st.message());
  return 0;
}

int InstallCommand(bool silent, const std::string& config_path) {
  // The config is read as the service will read it: one it cannot read is refused now.
  TServiceSettings s = DefaultSettings();
  if (!config_path.empty()) {
    const Status loaded = LoadSettingsFile(config_path, &s);
    if (!loaded.ok()) return Fail("install: " + loaded.message());
  }
  Status st = InstallService(config_path);
  if (!st.ok()) return Fail("install: " + st.message());
  if (!silent) std::cout << "Service Oskel_Travune installed\n" << DescribeServicePaths(s);
  return 0;
}

int UninstallCommand(bool silent) {
  Status st = UninstallService();
  if (!st.ok()) return Fail("uninstall: " + st.message());
  if (!silent) std::cout << "Service Oskel_Travune uninstalled\n";
  return 0;
}

}  // namespace oskel::app
