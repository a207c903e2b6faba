// The entry's OS needs on Windows: Ctrl+C in the console, the service's registration with the
// service control manager, the terminal, the program's own path and arguments.
#include "tools/windows.h"
// After the gateway:
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/platform.h"
#include "app/service_host.h"

namespace oskel::app {

namespace {

using win::TServiceHandle;

// The handler's state for ConsoleControl. Both outlive any console event: an SRW lock and a pointer
// have nothing to destroy at exit.
SRWLOCK g_stop_lock = SRWLOCK_INIT;
std::function<void()>* g_on_stop = nullptr;  // the live handler's; null once it is gone or has run

void RunOnStop() {
  ::AcquireSRWLockExclusive(&g_stop_lock);
  if (g_on_stop != nullptr) {
    (*g_on_stop)();
    g_on_stop = nullptr;
  }
  ::ReleaseSRWLockExclusive(&g_stop_lock);
}

// Runs on a thread the system starts for each console event.
BOOL WINAPI ConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      RunOnStop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      RunOnStop();
      // The system ends the process as soon as this returns (and at the latest after 5 s): wait
      // here so the run can close the database; the process exits from main first.
      ::Sleep(4500);
      return TRUE;
    default:
      return FALSE;
  }
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// Asks a running service to stop and waits (up to about 30 s) until the service control manager
// reports it stopped, so the program file is free and the removal takes effect at once.
void StopAndWait(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!::ControlService(service, SERVICE_CONTROL_STOP, &status)) return;
  for (int i = 0; i < 300 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
    ::Sleep(100);
    if (!::QueryServiceStatus(service, &status)) return;
  }
}

Status OpenManager(DWORD access, TServiceHandle* scm) {
  scm->reset(::OpenSCManagerW(nullptr, nullptr, access));
  if (!*scm) {
    DWORD err = ::GetLastError();
    Status st = win::Win32Error("cannot open the service control manager", err);
    if (err == ERROR_ACCESS_DENIED) {
      return Status::Error(st.message() + "; run it as an administrator");
    }
    return st;
  }
  return Status::Ok();
}

}  // namespace

struct TStopHandler::TState {
  std::function<void()> on_stop;
};

TStopHandler::TStopHandler(std::function<void()> on_stop) : state_(std::make_unique<TState>()) {
  state_->on_stop = std::move(on_stop);
  ::AcquireSRWLockExclusive(&g_stop_lock);
  g_on_stop = &state_->on_stop;
  ::ReleaseSRWLockExclusive(&g_stop_lock);
  ::SetConsoleCtrlHandler(ConsoleControl, TRUE);
}

TStopHandler::~TStopHandler() {
  ::SetConsoleCtrlHandler(ConsoleControl, FALSE);
  // Waits for a call in progress; later events find no handler.
  ::AcquireSRWLockExclusive(&g_stop_lock);
  g_on_stop = nullptr;
  ::ReleaseSRWLockExclusive(&g_stop_lock);
}

Status InstallService(const std::string& config_path) {
  std::wstring command = Quoted(win::Utf8ToWide(SelfPath()));
  if (!config_path.empty()) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(
        std::filesystem::path(std::u8string(config_path.begin(), config_path.end())), ec);
    if (ec) return Status::Error("cannot resolve the config path " + config_path);
    command += L" --config " + Quoted(absolute.wstring());
  }
  TServiceHandle scm;
  Status st = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, &scm);
  if (!st.ok()) return st;
  TServiceHandle service(::CreateServiceW(
      scm.get(), kServiceName, kServiceDisplayName, SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
      nullptr /* LocalSystem */, nullptr));
  if (!service) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_EXISTS) {
      return Status::Error("the service Oskel_Travune is already installed");
    }
    return win::Win32Error("cannot create the service Oskel_Travune", err);
  }
  return Status::Ok();
}

Status UninstallService() {
  TServiceHandle scm;
  Status st = OpenManager(SC_MANAGER_CONNECT, &scm);
  if (!st.ok()) return st;
  TServiceHandle service(
      ::OpenServiceW(scm.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      return Status::Error("the service Oskel_Travune is not installed");
    }
    return win::Win32Error("cannot open the service Oskel_Travune", err);
  }
  StopAndWait(service.get());
  if (!::DeleteService(service.get())) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_MARKED_FOR_DELETE) return Status::Ok();
    return win::Win32Error("cannot remove the service Oskel_Travune", err);
  }
  return Status::Ok();
}

// Windows has no signal that ends a write.
void PrepareProcess() {}

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// The service's log goes to its file only.
std::function<void(std::string_view)> JournalEcho() { return {}; }

TConfigDefaults PlatformConfigDefaults() { return TConfigDefaults::Windows; }

RFallbackPaths FallbackDataPaths() {
  wchar_t folder[MAX_PATH + 1] = {};
  if (FAILED(
          ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return {};
  }
  const std::string oskel = win::WideToUtf8(folder) + "\\Oskel\\";
  return RFallbackPaths{oskel + "data.db", oskel + "log.txt"};
}

std::string SelfPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "Oskel.exe";
    if (n < path.size()) {
      path.resize(n);
      return win::WideToUtf8(path);
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // argv holds the arguments in the ANSI code page, which cannot carry every path: the wide
  // command line can.
  int count = 0;
  win::TLocalPtr<wchar_t*> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win::WideToUtf8(wide.get()[i]));
  return args;
}

int RunWithoutCommand(const TServiceSettings& settings) { return RunServiceHost(settings); }

}  // namespace oskel::app
