// Runs a piece of a test without privileges: what a file or a process the test cannot read looks
// like, even when the test itself runs as root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace oskel::test {

inline constexpr uid_t kNobody = 65534;

// Makes this process the "nobody" account (uid and gid 65534, no groups). false when it cannot.
inline bool DropToNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

// Runs `body` as the "nobody" account (uid and gid 65534, no groups): in a forked child that drops
// its privileges when the test runs as root, directly otherwise. Returns what `body` returned
// (0..255), or -1 when the child could not drop its privileges or did not end normally.
inline int RunUnprivileged(const std::function<int()>& body) {
  if (geteuid() != 0) return body();
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!DropToNobody()) _exit(255);
    _exit(body() & 0xFF);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

}  // namespace oskel::test
