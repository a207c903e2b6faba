#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/platform.h"
#include "app/unit_file.h"
#include "tools/fs.h"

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

// The signal thread waits in sigwait() for the stop signals, blocked in every thread. The
// destructor wakes it with a SIGTERM sent to that thread alone, after setting `closing`, and joins
// it.
struct TStopHandler::TState {
  sigset_t signals;
  std::atomic<bool> closing{false};
  std::thread waiter;
};

TStopHandler::TStopHandler(std::function<void()> on_stop) : state_(std::make_unique<TState>()) {
  TState& st = *state_;
  sigemptyset(&st.signals);
  sigaddset(&st.signals, SIGINT);
  sigaddset(&st.signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &st.signals, nullptr);
  st.waiter = std::thread([&st, on_stop = std::move(on_stop)] {
    bool stopped = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&st.signals, &sig) != 0) continue;
      if (st.closing.load()) return;
      if (!stopped) on_stop();
      stopped = true;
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

std::string SelfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "oskel" : p.string();
}

}  // namespace oskel::app
