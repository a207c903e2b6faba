// The test FUSE file system (support/stall_fs.cpp) as a fixture: mounted at a folder, holding
// every request of one process, gone (and its held requests failed by the kernel) with the
// object. OSKEL_TEST_FUSE names the program; without it the tests that need it skip.
#pragma once

#include <sys/mount.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/test_support.h"

namespace oskel::test {

#ifdef OSKEL_TEST_FUSE
class TStallFs {
 public:
  // Serves `content` (a file's path) as `mount_point`/prog; holds what process `hold` asks.
  TStallFs(const std::string& mount_point, const std::string& content, pid_t hold,
           const std::string& output)
      : mount_point_(mount_point),
        server_(std::make_unique<TChildProcess>(
            std::vector<std::string>{OSKEL_TEST_FUSE, mount_point, content, std::to_string(hold)},
            output)) {
    for (int i = 0; i < 100 && !mounted(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TStallFs() {
    server_->Kill();
    ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  // Whether the file system is mounted: read from the mount table, since the held process never
  // has an answer from the server itself.
  bool mounted() const {
    return ReadFile("/proc/self/mountinfo").find(" " + mount_point_ + " ") != std::string::npos;
  }

 private:
  std::string mount_point_;
  std::unique_ptr<TChildProcess> server_;
};
#endif

}  // namespace oskel::test
