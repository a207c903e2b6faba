#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <mutex>

#include "tools/content_file_linux.h"
#include "tools/file_writers.h"

namespace oskel {

namespace {

// SIGIO is this unit's signal: a lease break sends it to the lease holder, and its default action
// ends the process. Ignored rather than caught, so it never interrupts a system call of another
// thread; a disposition someone chose is left alone.
void KeepLeaseBreaksHarmless() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      ::signal(SIGIO, SIG_IGN);
    }
  });
}

}  // namespace

TFileWriters ProbeFileWriters(const std::string& path) {
  KeepLeaseBreaksHarmless();
  procfs::TFd fd;
  struct stat st {};
  const FileDigests opened = OpenContentFile(path, &fd, &st);
  if (!opened.ok()) {
    return opened.state == FileDigests::TState::Missing ? TFileWriters::kNone
                                                        : TFileWriters::kUnknown;
  }
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
    // Given back before anything else: a writer's open waits on the lease until this returns
    // (the close would give it back too).
    (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return TFileWriters::kNone;
  }
  return errno == EAGAIN ? TFileWriters::kBusy : TFileWriters::kUnknown;
}

}  // namespace oskel
