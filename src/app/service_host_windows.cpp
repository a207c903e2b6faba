// The service control manager's side of the service. The dispatcher thread (main) runs the
// control handler; the service thread runs ServiceMain, which runs the sensor until a stop.
//
// Status reports: START_PENDING (wait hint 5000 ms) while the store opens and ServiceStart runs,
// RUNNING once it has run, PAUSED on a pause (the timer and the monitors go on: a pause only
// changes what the manager shows), STOP_PENDING on a stop or a system shutdown, STOPPED once the
// service object is gone (filters stopped, database closed).
#include <iostream>
#include <mutex>

#include "app/commands.h"
#include "app/event_log_windows.h"
#include "app/run_loop.h"
#include "app/service_host.h"
#include "tools/windows.h"

namespace oskel::app {

namespace {

constexpr DWORD kStartWaitHintMs = 5000;
// Ending the service object waits for a running enrichment pass.
constexpr DWORD kStopWaitHintMs = 30000;

TServiceSettings g_settings;
int g_exit_code = 0;
TRunLoop g_loop;  // one run per process: the manager starts a new process for each start

std::mutex g_status_lock;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{};

void ReportStatus(DWORD state, DWORD wait_hint = 0, int exit_code = 0) {
  std::lock_guard<std::mutex> g(g_status_lock);
  if (g_status_handle == nullptr) return;
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  const bool settled = state == SERVICE_RUNNING || state == SERVICE_PAUSED;
  g_status.dwControlsAccepted =
      settled ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  g_status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
  const bool pending = !settled && state != SERVICE_STOPPED;
  g_status.dwCheckPoint = pending ? g_status.dwCheckPoint + 1 : 0;
  g_status.dwWaitHint = wait_hint;
  ::SetServiceStatus(g_status_handle, &g_status);
}

DWORD CurrentState() {
  std::lock_guard<std::mutex> g(g_status_lock);
  return g_status.dwCurrentState;
}

}  // namespace

// The control handler registered for the service: every control code the manager sends.
void WINAPI ServiceController(DWORD CtrlCode) {
  switch (CtrlCode) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ReportStatus(SERVICE_STOP_PENDING, kStopWaitHintMs);
      g_loop.Stop();
      break;
    case SERVICE_CONTROL_PAUSE:
      if (CurrentState() == SERVICE_RUNNING) ReportStatus(SERVICE_PAUSED);
      break;
    case SERVICE_CONTROL_CONTINUE:
      if (CurrentState() == SERVICE_PAUSED) ReportStatus(SERVICE_RUNNING);
      break;
    default:  // SERVICE_CONTROL_INTERROGATE and the rest: report what is
      ReportStatus(CurrentState());
      break;
  }
}

namespace {

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_status_handle = ::RegisterServiceCtrlHandlerW(kServiceName, ServiceController);
  if (g_status_handle == nullptr) {
    g_exit_code = 1;
    return;
  }
  ReportStatus(SERVICE_START_PENDING, kStartWaitHintMs);
  // The service has no console: what its operator must see goes to the Application event log
  // (an entry that cannot be written has nowhere else to go).
  g_exit_code = RunSensorLoop(
      g_settings, g_loop, [] { ReportStatus(SERVICE_RUNNING); },
      /*terminal=*/false,
      [](TEventKind kind, const std::string& text) { (void)AddServiceEvent(kind, text); });
  ReportStatus(SERVICE_STOPPED, 0, g_exit_code);
}

}  // namespace

int RunServiceHost(const TServiceSettings& settings) {
  g_settings = settings;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), ServiceMain},
                                  {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::cerr << "oskel: without a command Oskel.exe runs only as the service Oskel_Travune; "
                   "use `Oskel.exe run` to run the sensor in this console\n";
    } else {
      std::cerr << "oskel: cannot connect to the service control manager: "
                << win::Win32ErrorText(err) << "\n";
    }
    return 1;
  }
  return g_exit_code;
}

}  // namespace oskel::app
