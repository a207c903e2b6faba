// Oskel.exe as the service control manager and a console meet it: registration, the service's
// life (start, pause, continue, stop), removal, and the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/platform.h"
#include "store/UDatabase.h"
#include "support/test_support.h"
#include "tools/fs.h"
#include "tools/windows.h"
#include "windows/loopback_server.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::test::RunCaptured;
using oskel::test::TempDir;
using oskel::test::TRunResult;
using oskel::win::TServiceHandle;
using oskel::win::Utf8ToWide;

std::string OskelPath() { return oskel::test::OwnFolder() + "Oskel.exe"; }

// Builds a command line with the program path in double quotes, so a folder with spaces stays one
// argument, and appends `args` unchanged after one space: Oskel(L"/UNINSTALL") gives
// "\"...\\Oskel.exe\" /UNINSTALL".
std::wstring Oskel(const std::wstring& args) {
  return L"\"" + Utf8ToWide(OskelPath()) + L"\" " + args;
}

// Wraps a UTF-8 path in double quotes as wide text; quotes inside the path are not escaped.
std::wstring Quoted(const std::string& utf8) { return L"\"" + Utf8ToWide(utf8) + L"\""; }

// Counts '\n' characters only, so one message that ends in a newline counts 1 and one without a
// final newline counts 0.
size_t CountLines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Polls until the service reaches `state`; false after about 30 s.
bool WaitForState(SC_HANDLE service, DWORD state, SERVICE_STATUS* status) {
  // 300 polls with 100 ms sleeps make the 30 s; a failing QueryServiceStatus ends the wait at
  // once, and `status` keeps the last state read so callers can print it.
  for (int i = 0; i < 300; ++i) {
    if (!::QueryServiceStatus(service, status)) return false;
    if (status->dwCurrentState == state) return true;
    ::Sleep(100);
  }
  return false;
}

// The counts of the store at `db`, which the stopped service wrote; false (after a failure) when
// it cannot be opened.
bool CountRows(const std::string& db, TStoreCounts* counts) {
  oskel::Status st;
  // Opened with the Windows defaults; a null connection leaves the reason in `st`.
  std::unique_ptr<TStoreConnection> conn =
      TStoreConnection::Open(db, TConfigDefaults::Windows, &st);
  if (!conn) {
    ADD_FAILURE() << db << ": " << st.message();
    return false;
  }
  TDatabase store(*conn, std::make_shared<oskel::TManualClock>());
  // The result is only whether Counts succeeded; `counts` holds the rows on true.
  return store.Counts(counts).ok();
}

// Each test starts and ends by uninstalling Oskel_Travune, so a registration left by a failed run
// never reaches the next test; every test skips when Oskel.exe is not beside the tests.
class OskelService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!oskel::FileExists(OskelPath()))
      GTEST_SKIP() << "no " << OskelPath() << " next to the tests";
    // Connect access is enough to open a service by name; the rights each test needs are asked for
    // in OpenOurs.
    scm_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(scm_.valid()) << oskel::win::Win32ErrorText(::GetLastError());
    // The result is ignored: on a clean machine this fails with "not installed", which is
    // expected.
    RunCaptured(Oskel(L"/UNINSTALL /SILENT"));  // a leftover of an earlier run
  }
  // TearDown runs after the body even when an ASSERT stopped it, so the service is removed either
  // way.
  void TearDown() override { RunCaptured(Oskel(L"/UNINSTALL /SILENT")); }

  TServiceHandle OpenOurs(DWORD access) {
    // Opens by the internal name Oskel_Travune (its display name is "Travune"); when it is not
    // registered the handle is invalid and GetLastError tells why.
    return TServiceHandle(::OpenServiceW(scm_.get(), L"Oskel_Travune", access));
  }

  TServiceHandle scm_;
};

TEST_F(OskelService, InstallStartPauseContinueStopUninstall) {
  TempDir dir;
  const std::string db = dir.File("data.db");
  const std::string config = dir.File("oskel.conf");
  // A 200 ms tick and a collector on a closed loopback port: posts fail, yet the service has to
  // keep running through pause, continue and stop.
  oskel::test::WriteFile(config, "db = " + db + "\nlog = " + dir.File("log.txt") +
                                     "\ntick_ms = 200\ncollector = http://127.0.0.1:" +
                                     std::to_string(oskel::test::ClosedLoopbackPort()) +
                                     "/api/events/add\n");

  TRunResult r = RunCaptured(Oskel(L"/INSTALL /SILENT --config " + Quoted(config)));
  ASSERT_EQ(r.code, 0) << r.err;
  // With /SILENT a successful install prints nothing at all on stdout.
  EXPECT_EQ(r.out, "") << "SILENT prints nothing on success";

  // Every right the calls below need is asked for here; a missing one makes that call fail with
  // access denied.
  TServiceHandle service = OpenOurs(SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START |
                                    SERVICE_STOP | SERVICE_PAUSE_CONTINUE);
  ASSERT_TRUE(service.valid()) << oskel::win::Win32ErrorText(::GetLastError());
  // 8192 bytes hold the configuration and its strings; QueryServiceConfigW fails when more is
  // needed and puts the size it needs in `needed`.
  std::vector<BYTE> buffer(8192);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD needed = 0;
  ASSERT_TRUE(
      ::QueryServiceConfigW(service.get(), cfg, static_cast<DWORD>(buffer.size()), &needed));
  // The interactive bit is masked out so the type is compared alone; the next line checks that the
  // bit itself is clear.
  EXPECT_EQ(cfg->dwServiceType & ~SERVICE_INTERACTIVE_PROCESS, DWORD{SERVICE_WIN32_OWN_PROCESS});
  EXPECT_EQ(cfg->dwServiceType & SERVICE_INTERACTIVE_PROCESS, 0u);
  EXPECT_EQ(cfg->dwStartType, DWORD{SERVICE_AUTO_START});
  EXPECT_EQ(cfg->dwErrorControl, DWORD{SERVICE_ERROR_NORMAL});
  EXPECT_EQ(std::wstring(cfg->lpDisplayName), L"Travune");
  const std::wstring command = cfg->lpBinaryPathName;
  // rfind with position 0 tests only whether the stored command begins with a quote; the next
  // lines find the quote closing the program path and the --config switch.
  EXPECT_EQ(command.rfind(L"\"", 0), 0u) << "the program path is quoted";
  EXPECT_NE(command.find(L"Oskel.exe\""), std::wstring::npos);
  EXPECT_NE(command.find(L"--config "), std::wstring::npos);

  SERVICE_STATUS status{};
  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr))
      << oskel::win::Win32ErrorText(::GetLastError());
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING, &status)) << status.dwCurrentState;
  EXPECT_TRUE(status.dwControlsAccepted & SERVICE_ACCEPT_STOP);
  EXPECT_TRUE(status.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE);
  // The database and its -wal file must already exist when RUNNING is reported, so the service
  // opens its store before it says it runs.
  EXPECT_TRUE(oskel::FileExists(db)) << "the service opened its database before RUNNING";
  EXPECT_TRUE(oskel::FileExists(db + "-wal")) << "an open connection keeps its write-ahead log";

  // Pause and continue are each confirmed by waiting for the matching state before the next
  // control is sent.
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_PAUSE, &status));
  EXPECT_TRUE(WaitForState(service.get(), SERVICE_PAUSED, &status)) << status.dwCurrentState;
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_CONTINUE, &status));
  EXPECT_TRUE(WaitForState(service.get(), SERVICE_RUNNING, &status)) << status.dwCurrentState;

  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED, &status)) << status.dwCurrentState;
  // A requested stop ends with NO_ERROR, unlike the failed start in
  // AServiceThatCannotOpenItsDatabaseStopsWithAnError.
  EXPECT_EQ(status.dwWin32ExitCode, DWORD{NO_ERROR});
  // SQLite removes the write-ahead log when the last connection closes: the stop closed it.
  EXPECT_TRUE(oskel::FileExists(db));
  EXPECT_FALSE(oskel::FileExists(db + "-wal"));
  // Under wine no kernel source starts (no real-time ETW): the log says why, one line each.
  const std::string log = oskel::test::ReadFile(dir.File("log.txt"));
  // The two log checks hold only under wine; on Windows the sources may start and log nothing of
  // the kind.
  if (oskel::test::RunningUnderWine()) {
    EXPECT_NE(log.find("process source: "), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("file filter: "), std::string::npos) << log.substr(0, 2000);
  }
  // While a handle stays open the manager only marks a deleted service for deletion; closing it
  // first lets the check below see ERROR_SERVICE_DOES_NOT_EXIST.
  service.reset();

  // Without /SILENT the uninstall confirms itself on stdout.
  r = RunCaptured(Oskel(L"/UNINSTALL"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Service Oskel_Travune uninstalled"), std::string::npos) << r.out;
  EXPECT_FALSE(OpenOurs(SERVICE_QUERY_STATUS).valid());
  EXPECT_EQ(::GetLastError(), DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
}

// The kit events the service replays: a program starts, then sets a Run value.
constexpr char kReplayScript[] =
    R"({"event":"ProcessCreation","ProcessId":4242,"ParentProcessId":4,"ImageFileName":"C:\\Users\\Public\\dropper.exe","CommandLine":"dropper.exe /quiet"})"
    "\n"
    R"({"event":"BeforeOpenKey","KeyHandle":1,"FullName":"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run","DesiredAccess":131103,"OriginatorProcessId":4242,"OriginatorProcessName":"C:\\Users\\Public\\dropper.exe"})"
    "\n"
    R"({"event":"BeforeSetValue","KeyHandle":1,"ValueName":"Updater","ValueType":1,"StringValue":"C:\\evil.exe","OriginatorProcessId":4242,"OriginatorProcessName":"C:\\Users\\Public\\dropper.exe"})"
    "\n"
    R"({"event":"AfterSetValue","KeyHandle":1,"Status":0})"
    "\n"
    R"({"event":"CloseKey","KeyHandle":1})"
    "\n";

// What the collector received, as text. The CI script runs oskel-collector on 127.0.0.1 and names
// it in OSKEL_COLLECTOR_URL and its --out file in OSKEL_COLLECTOR_OUT (a Windows path); without
// them a one-request listener of this test stands in.
class TCollectorSide {
 public:
  // The external collector is used only when both variables are set; with either one missing, a
  // loopback listener of this test takes the posts.
  TCollectorSide() {
    const char* url = std::getenv("OSKEL_COLLECTOR_URL");
    const char* out = std::getenv("OSKEL_COLLECTOR_OUT");
    if (url != nullptr && out != nullptr) {
      url_ = url;
      out_ = out;
    } else {
      local_ = std::make_unique<oskel::test::TLoopbackServer>(200);
      url_ = local_->Url("/api/events/add");
    }
  }
  const std::string& url() const { return url_; }
  // True when posts go to the external collector named by the environment.
  bool real() const { return local_ == nullptr; }
  // Waits up to about 60 s until the received text holds every one of `needles`.
  bool WaitForAll(const std::vector<std::string>& needles, std::string* received) {
    // 600 polls with 100 ms sleeps make the 60 s.
    for (int i = 0; i < 600; ++i) {
      if (real()) {
        *received = oskel::test::ReadFile(out_);
      } else {
        oskel::test::TReceivedRequest r;
        // The listener takes one request; `received` changes only when one came.
        if (local_->Wait(&r)) *received = r.body;
      }
      bool all = true;
      for (const std::string& n : needles) all = all && received->find(n) != std::string::npos;
      if (all) return true;
      // The listener takes no second request, so a body without every needle ends the wait at
      // once.
      if (!real()) return false;  // the one request came without them
      ::Sleep(100);
    }
    return false;
  }

 private:
  std::string url_, out_;
  std::unique_ptr<oskel::test::TLoopbackServer> local_;
};

TEST_F(OskelService, ReplaysAScriptIntoItsDatabaseAndPostsTheEvents) {
  TempDir dir;
  const std::string db = dir.File("data.db");
  const std::string config = dir.File("oskel.conf");
  oskel::test::WriteFile(dir.File("events.jsonl"), kReplayScript);
  TCollectorSide collector;
  // The config sends posts to this test's collector and replays the five lines of kReplayScript.
  oskel::test::WriteFile(config, "db = " + db + "\nlog = " + dir.File("log.txt") +
                                     "\ntick_ms = 200\ncollector = " + collector.url() +
                                     "\nreplay = " + dir.File("events.jsonl") + "\n");

  TRunResult r = RunCaptured(Oskel(L"/INSTALL /SILENT --config " + Quoted(config)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  TServiceHandle service = OpenOurs(SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  ASSERT_TRUE(service.valid()) << "registered: " << oskel::win::Win32ErrorText(::GetLastError());
  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr))
      << oskel::win::Win32ErrorText(::GetLastError());
  SERVICE_STATUS status{};
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING, &status)) << status.dwCurrentState;

  std::string received;
  // The needles are JSON text: names in quotes, the pid as a quoted string, and "C:\\\\evil.exe"
  // in C++ is C:\\evil.exe, one backslash escaped as JSON writes it.
  EXPECT_TRUE(collector.WaitForAll(
      {"\"Create Process\"", "\"pid\":\"4242\"", "\"Create Registry\"", "C:\\\\evil.exe"},
      &received))
      << (collector.real() ? "oskel-collector" : "the test's listener") << " received:\n"
      << received.substr(0, 3000) << "\nlog:\n"
      << oskel::test::ReadFile(dir.File("log.txt")).substr(0, 3000);

  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED, &status)) << status.dwCurrentState;
  EXPECT_EQ(status.dwWin32ExitCode, DWORD{NO_ERROR});
  service.reset();

  // The database the service wrote: both events stored, and what was posted marked sent.
  TStoreCounts counts;
  // The store is read only after the service stopped and closed its connection.
  ASSERT_TRUE(CountRows(db, &counts));
  // At least the process start and the registry write have to be marked sent; pending and complete
  // are printed to explain a shortfall.
  EXPECT_GE(counts.sent, 2) << "pending " << counts.pending << ", complete " << counts.complete;
  // "5 events" matches the five lines of kReplayScript, not the two stored events.
  EXPECT_NE(oskel::test::ReadFile(dir.File("log.txt")).find("replayed 5 events from"),
            std::string::npos);

  r = RunCaptured(Oskel(L"/UNINSTALL /SILENT"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(OpenOurs(SERVICE_QUERY_STATUS).valid());
}

// Polls until the text of `path` holds every one of `needles`; false after about 30 s.
bool WaitForText(const std::string& path, const std::vector<std::string>& needles,
                 std::string* text) {
  for (int i = 0; i < 300; ++i) {
    *text = oskel::FileExists(path) ? oskel::test::ReadFile(path) : "";
    bool all = true;
    for (const std::string& n : needles) all = all && text->find(n) != std::string::npos;
    if (all) return true;
    ::Sleep(100);
  }
  return false;
}

// A host without drive D:, where the defaults are: /INSTALL without --config says where the
// files will be, and the service installed with a config that names neither db nor log starts,
// keeps both under ProgramData\Oskel (the log says why), stores the replayed script there, stays
// running and logs the refused connection to the collector with its text.
TEST_F(OskelService, WithoutDriveDItKeepsItsStoreAndLogUnderProgramData) {
  // Only a host without D:, where the defaults point, makes the service move its files.
  if (::GetDriveTypeW(L"D:\\") != DRIVE_NO_ROOT_DIR) {
    GTEST_SKIP() << "this machine has a drive D: (.ci/windows.sh removes it from its wine prefix)";
  }
  const oskel::app::RFallbackPaths fallback = oskel::app::FallbackDataPaths();
  ASSERT_FALSE(fallback.db.empty());
  // The folder is the db path up to its last backslash: "X\\Oskel\\data.db" gives "X\\Oskel".
  const std::string folder = fallback.db.substr(0, fallback.db.rfind('\\'));
  // The cleanup below deletes the whole folder, so a folder already there makes the test skip
  // instead.
  if (oskel::FileExists(folder)) {
    GTEST_SKIP() << folder << " exists: this test would mix its files with those there";
  }
  // The destructor removes the folder at scope end, after failed ASSERTs too; errors go to `ec`
  // and are dropped. The path is built from a u8string so it is read as UTF-8.
  struct TRemove {
    std::string folder;
    ~TRemove() {
      std::error_code ec;
      std::filesystem::remove_all(
          std::filesystem::path(std::u8string(folder.begin(), folder.end())), ec);
    }
  } remove{folder};

  // /INSTALL without --config reports where the database and log will be and which default each
  // replaces.
  TRunResult r = RunCaptured(Oskel(L"/INSTALL"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("database: " + fallback.db + " (the default D:\\My Project\\"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("log: " + fallback.log + " (the default D:\\log.txt"), std::string::npos)
      << r.out;
  // Removed so it can be installed again with a config below.
  ASSERT_EQ(RunCaptured(Oskel(L"/UNINSTALL /SILENT")).code, 0);

  TempDir dir;
  oskel::test::WriteFile(dir.File("events.jsonl"), kReplayScript);
  const std::string config = dir.File("oskel.conf");
  // The config names neither db nor log, so the missing D: defaults move to the fallback paths;
  // the collector port is closed.
  oskel::test::WriteFile(config, "tick_ms = 200\ncollector = http://127.0.0.1:" +
                                     std::to_string(oskel::test::ClosedLoopbackPort()) +
                                     "/api/events/add\nreplay = " + dir.File("events.jsonl") +
                                     "\n");
  ASSERT_EQ(RunCaptured(Oskel(L"/INSTALL /SILENT --config " + Quoted(config))).code, 0);
  TServiceHandle service = OpenOurs(SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  ASSERT_TRUE(service.valid());
  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr))
      << oskel::win::Win32ErrorText(::GetLastError());
  SERVICE_STATUS status{};
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING, &status))
      << status.dwCurrentState << " exit " << status.dwWin32ExitCode << "/"
      << status.dwServiceSpecificExitCode;
  std::string log;
  // The log must give the reason for each move, the replay count and the refused connection with
  // its text.
  EXPECT_TRUE(WaitForText(fallback.log,
                          {"the database is " + fallback.db + ", since the default D:\\",
                           "there is no drive D:", "the log is " + fallback.log,
                           "replayed 5 events from", "Call API err: ", "could not be established"},
                          &log))
      << log.substr(0, 3000);
  // Polled once more to show the refused collector did not stop the service.
  ASSERT_TRUE(::QueryServiceStatus(service.get(), &status));
  EXPECT_EQ(status.dwCurrentState, DWORD{SERVICE_RUNNING});
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED, &status)) << status.dwCurrentState;
  EXPECT_EQ(status.dwWin32ExitCode, DWORD{NO_ERROR});
  service.reset();

  TStoreCounts counts;
  ASSERT_TRUE(CountRows(fallback.db, &counts));
  // The events are stored in some state even though no post got through.
  EXPECT_GE(counts.pending + counts.complete + counts.sent, 2);
  EXPECT_EQ(counts.sent, 0) << "the collector refused every post";
}

TEST_F(OskelService, AServiceThatCannotOpenItsDatabaseStopsWithAnError) {
  TempDir dir;
  // 4096 'z' bytes are not a database the store can open.
  oskel::test::WriteFile(dir.File("not.db"), std::string(4096, 'z'));
  const std::string config = dir.File("oskel.conf");
  oskel::test::WriteFile(config,
                         "db = " + dir.File("not.db") + "\nlog = " + dir.File("log.txt") + "\n");
  ASSERT_EQ(RunCaptured(Oskel(L"/INSTALL /SILENT --config " + Quoted(config))).code, 0);
  TServiceHandle service = OpenOurs(SERVICE_QUERY_STATUS | SERVICE_START);
  ASSERT_TRUE(service.valid());
  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr));
  SERVICE_STATUS status{};
  // Without any stop control the service ends on its own.
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED, &status)) << status.dwCurrentState;
  // ERROR_SERVICE_SPECIFIC_ERROR means the service's own code is in dwServiceSpecificExitCode,
  // which must be nonzero.
  EXPECT_EQ(status.dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
  EXPECT_NE(status.dwServiceSpecificExitCode, 0u);
  EXPECT_NE(oskel::test::ReadFile(dir.File("log.txt")).find("cannot open the database"),
            std::string::npos)
      << "a service has no console: the reason goes to the log";
}

TEST_F(OskelService, SwitchFailuresAreReportedEvenWhenSilent) {
  // The steps run in order and each depends on the one before: removing nothing fails, an install
  // succeeds, a second install fails, the removal succeeds, then two usage errors exit 2. Switches
  // take "/" or "-" in any case.
  struct Step {
    std::wstring args;
    int code;
    const char* says;  // on stderr when failing, on stdout otherwise; "" for nothing
  } steps[] = {
      {L"/UNINSTALL /SILENT", 1, "not installed"},
      {L"-install -silent", 0, ""},
      {L"/Install", 1, "already installed"},
      {L"-UNINSTALL", 0, "Service Oskel_Travune uninstalled"},
      {L"/INSTALL /UNINSTALL", 2, "not both"},
      {L"/INSTALL extra", 2, "unexpected argument"},
  };
  for (const Step& s : steps) {
    TRunResult r = RunCaptured(Oskel(s.args));
    const std::string where = oskel::win::WideToUtf8(s.args);
    EXPECT_EQ(r.code, s.code) << where << "\n" << r.err;
    // A failure prints exactly one line on stderr, /SILENT or not.
    if (s.code != 0) {
      EXPECT_EQ(CountLines(r.err), 1u) << where << "\n" << r.err;
      EXPECT_NE(r.err.find(s.says), std::string::npos) << where << "\n" << r.err;
    } else {
      // On success stderr stays empty; "" is found in any text, so the silent install is checked
      // only for that.
      EXPECT_EQ(r.err, "") << where;
      EXPECT_NE(r.out.find(s.says), std::string::npos) << where << "\n" << r.out;
    }
  }
}

TEST(OskelCommandLine, WithoutACommandOutsideTheServiceManagerItPointsToRun) {
  if (!oskel::FileExists(OskelPath())) GTEST_SKIP() << "no " << OskelPath() << " next to the tests";
  TempDir dir;
  // The service control manager refuses the connection (after about 10 s under wine).
  TRunResult r = RunCaptured(Oskel(L"--db " + Quoted(dir.File("data.db"))), 120000);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(CountLines(r.err), 1u) << r.err;
  // The one error line points to the "run" command.
  EXPECT_NE(r.err.find("Oskel.exe run"), std::string::npos) << r.err;
}

TEST(OskelCommandLine, PathsOutsideTheAnsiCodePageSurvive) {
  if (!oskel::FileExists(OskelPath())) GTEST_SKIP() << "no " << OskelPath() << " next to the tests";
  TempDir dir;
  // The path holds characters outside the ANSI code page and a forward slash; init has to create
  // that folder and the store in it.
  const std::string db = dir.File("\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80/data.db");  // 中文 😀
  TRunResult r = RunCaptured(Oskel(L"init --db " + Quoted(db)));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(oskel::FileExists(db));
}

}  // namespace
