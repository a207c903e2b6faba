#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/platform.h"
#include "app/unit_file.h"
#include "tools/fs.h"
#include "tools/log.h"

extern char** environ;

namespace oskel::app {

namespace {

constexpr const char* kUnitPath = "/etc/systemd/system/Oskel_Travune.service";

// Runs a program with fixed arguments (no shell) and waits for it. Its exit code, or -1.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SystemdRuns() { return std::filesystem::exists("/run/systemd/system"); }

}  // namespace

namespace {

// What a signal does to the running sensor. Every signal whose default would end a daemon is
// named here (SIGIO, SIGSEGV and the other faults excepted): none ends it without a line.
enum class TSignalAction { Stop, ReopenLog, Ignore };

struct RSignalRow {
  int signal;
  const char* name;
  TSignalAction action;
};

// Ignored, not a stop: a sensor that any stray or hostile signal could end would be a sensor
// anyone allowed to signal it could blind. SIGXCPU stops cleanly: the hard limit's SIGKILL follows.
const RSignalRow kSignals[] = {
    {SIGINT, "SIGINT", TSignalAction::Stop},
    {SIGTERM, "SIGTERM", TSignalAction::Stop},
    {SIGXCPU, "SIGXCPU", TSignalAction::Stop},
    {SIGHUP, "SIGHUP", TSignalAction::ReopenLog},
    {SIGUSR1, "SIGUSR1", TSignalAction::Ignore},
    {SIGUSR2, "SIGUSR2", TSignalAction::Ignore},
    {SIGALRM, "SIGALRM", TSignalAction::Ignore},
    {SIGVTALRM, "SIGVTALRM", TSignalAction::Ignore},
    {SIGPROF, "SIGPROF", TSignalAction::Ignore},
    {SIGPWR, "SIGPWR", TSignalAction::Ignore},
    {SIGSTKFLT, "SIGSTKFLT", TSignalAction::Ignore},
};

const RSignalRow* SignalRow(int sig) {
  for (const RSignalRow& row : kSignals) {
    if (row.signal == sig) return &row;
  }
  return nullptr;
}

}  // namespace

void PrepareProcess() {
  // glibc gives every thread that allocates an arena of its own (up to 8 per core), each keeping
  // megabytes it freed: two keep a file storm's peak a few MiB lower at no measurable cost.
  mallopt(M_ARENA_MAX, 2);
  // Sent to the thread that writes, so no waiting thread could take them: ignored, the write
  // fails with EPIPE or EFBIG and its caller says so.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

// The signal thread waits in sigwait() for the signals of kSignals and the real-time ones, blocked
// in every thread. The destructor wakes it with a SIGTERM sent to that thread alone, after setting
// `closing`, and joins it.
struct TStopHandler::TState {
  sigset_t signals;
  std::atomic<bool> closing{false};
  std::thread waiter;
};

TStopHandler::TStopHandler(std::function<void()> on_stop) : state_(std::make_unique<TState>()) {
  TState& st = *state_;
  PrepareProcess();
  sigemptyset(&st.signals);
  for (const RSignalRow& row : kSignals) sigaddset(&st.signals, row.signal);
  // The real-time signals end a process by default too; glibc keeps its own below SIGRTMIN.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&st.signals, sig);
  pthread_sigmask(SIG_BLOCK, &st.signals, nullptr);
  st.waiter = std::thread([&st, on_stop = std::move(on_stop)] {
    bool stopped = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&st.signals, &sig) != 0) continue;
      if (st.closing.load()) return;
      const RSignalRow* row = SignalRow(sig);
      const std::string name =
          row != nullptr ? row->name : "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
      const TSignalAction action = row != nullptr ? row->action : TSignalAction::Ignore;
      if (action == TSignalAction::ReopenLog) {
        // Every line opens the log by its name: the line below is the first in the new file.
        Log(name + ": the log is reopened at " + LogSettings().path);
      } else if (action == TSignalAction::Ignore) {
        Log(name + " ignored: the sensor stops on SIGTERM or SIGINT");
      } else if (!stopped) {
        Log("stopping: " + name);
        on_stop();
        stopped = true;
      }
    }
  });
}

TStopHandler::~TStopHandler() {
  state_->closing.store(true);
  pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
}

Status InstallService(const std::string& config_path) {
  std::vector<std::string> argv = {SelfPath(), "run"};
  if (!config_path.empty()) {
    argv.push_back("--config");
    argv.push_back(std::filesystem::absolute(config_path).string());
  }
  const std::string unit = UnitFileText(argv);
  Status s = AppendToFile(kUnitPath, unit, true);
  if (!s.ok()) return Status::Error("cannot write " + std::string(kUnitPath) + ": " + s.message());
  if (!SystemdRuns()) {
    return Status::Error(std::string("wrote ") + kUnitPath +
                         ", but systemd does not run here: start it with `oskel run`");
  }
  if (RunProgram({"systemctl", "daemon-reload"}) != 0 ||
      RunProgram({"systemctl", "enable", "--now", "Oskel_Travune.service"}) != 0) {
    return Status::Error("systemctl could not enable Oskel_Travune.service");
  }
  return Status::Ok();
}

Status UninstallService() {
  if (SystemdRuns()) RunProgram({"systemctl", "disable", "--now", "Oskel_Travune.service"});
  if (std::remove(kUnitPath) != 0 && errno != ENOENT) {
    return Status::Error(std::string("cannot remove ") + kUnitPath + ": " + std::strerror(errno));
  }
  if (SystemdRuns()) RunProgram({"systemctl", "daemon-reload"});
  return Status::Ok();
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

TConfigDefaults PlatformConfigDefaults() { return TConfigDefaults::Linux; }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

int RunWithoutCommand(const TServiceSettings& settings) { return RunSensor(settings); }

// /var/lib and /var/log are always there: no fallback.
RFallbackPaths FallbackDataPaths() { return {}; }

std::string SelfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "oskel" : p.string();
}

}  // namespace oskel::app
