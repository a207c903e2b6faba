// Helpers of the tests that run the process component on the real kernel sources.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "linux/scoped_env.h"

extern char** environ;

namespace oskel::test {

// Starts `args` (args[0] a path) without a shell; -1 when it cannot.
inline pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

inline void Reap(pid_t pid) { waitpid(pid, nullptr, 0); }

// Polls `done` until it holds or `seconds` pass; the last answer.
template <class F>
bool WaitUntil(F done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sets OSKEL_PROCESS_SOURCE (which source the kit's process component starts) for its lifetime:
// "proc-connector" forces the fallback, "" lets the kit pick.
class TProcessSourceChoice {
 public:
  explicit TProcessSourceChoice(const std::string& choice) : env_("OSKEL_PROCESS_SOURCE", choice) {}

 private:
  TScopedEnv env_;
};

}  // namespace oskel::test
