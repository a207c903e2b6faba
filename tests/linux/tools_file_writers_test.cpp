// The writer probe on the real kernel: which opens make a file "being written", and that a probe
// leaves no lease behind, so a writer's open after it never waits or fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/file_writer_child.h"
#include "support/test_support.h"
#include "tools/file_writers.h"

namespace {

using oskel::ProbeFileWriters;
using oskel::TFileWriters;
using oskel::test::TempDir;
using oskel::test::TFileWriterChild;

const char* Name(TFileWriters w) {
  switch (w) {
    case TFileWriters::kNone:
      return "none";
    case TFileWriters::kBusy:
      return "busy";
    case TFileWriters::kUnknown:
      return "unknown";
  }
  return "?";
}

// The leases /proc/locks lists on the file's inode.
int LeasesOn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  int leases = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("LEASE") != std::string::npos && line.find(inode) != std::string::npos) ++leases;
  }
  return leases;
}

struct OpenerCase {
  const char* label;
  TFileWriterChild::RPlan plan;
  TFileWriters expected;
};

TEST(FileWriters, AFileIsBusyWhileAnyProcessHoldsItOpenForWriting) {
  TempDir dir;
  const std::vector<OpenerCase> cases = {
      {"a writer", {O_WRONLY | O_CREAT}, TFileWriters::kBusy},
      {"a reader and writer", {O_RDWR | O_CREAT}, TFileWriters::kBusy},
      {"an appender", {O_WRONLY | O_APPEND | O_CREAT}, TFileWriters::kBusy},
      {"a shared writable mapping, its descriptor closed",
       {O_RDWR | O_CREAT, nullptr, 0, 0, 0, true},
       TFileWriters::kBusy},
      {"a reader only", {O_RDONLY}, TFileWriters::kNone},
  };
  int n = 0;
  for (const OpenerCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.File("f" + std::to_string(n++));
    oskel::test::WriteFile(path, "content");
    {
      TFileWriterChild child(path, c.plan);
      ASSERT_TRUE(child.ok());
      EXPECT_STREQ(Name(ProbeFileWriters(path)), Name(c.expected));
      ASSERT_TRUE(child.Close());
    }
    EXPECT_STREQ(Name(ProbeFileWriters(path)), "none") << "once the opener is gone";
    EXPECT_EQ(LeasesOn(path), 0);
  }
  // A writer in this very process counts as well.
  const std::string own = dir.File("own");
  const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_STREQ(Name(ProbeFileWriters(own)), "busy");
  ::close(fd);
  EXPECT_STREQ(Name(ProbeFileWriters(own)), "none");
}

TEST(FileWriters, WhatIsNoFileOrCannotBeLeasedIsNeverBusy) {
  TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* label;
    std::string path;
    TFileWriters expected;
  } cases[] = {
      {"nothing there", dir.File("missing"), TFileWriters::kNone},
      {"a folder", dir.path(), TFileWriters::kNone},
      {"a FIFO, never opened", fifo, TFileWriters::kUnknown},
      {"a procfs file", "/proc/self/status", TFileWriters::kUnknown},
      {"a device", "/dev/null", TFileWriters::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Name(ProbeFileWriters(c.path)), Name(c.expected)) << c.label;
  }
}

// A lease break sends the lease holder SIGIO, whose default action would end the sensor; and a
// lease left held would make every writer's open wait (or fail, non-blocking).
TEST(FileWriters, AProbeLeavesNoLeaseAndAWritersOpenDuringProbesIsHarmless) {
  TempDir dir;
  const std::string path = dir.File("f");
  oskel::test::WriteFile(path, "content");
  ASSERT_EQ(ProbeFileWriters(path), TFileWriters::kNone);
  EXPECT_EQ(LeasesOn(path), 0);
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(writer, 0) << "a lease is still held: " << strerror(errno);
  if (writer >= 0) ::close(writer);

  struct sigaction io {};
  ASSERT_EQ(::sigaction(SIGIO, nullptr, &io), 0);
  EXPECT_NE(io.sa_handler, SIG_DFL) << "SIGIO would end the process at a lease break";

  // Writers open the file over and over while probes run: each open may meet a lease (and send
  // SIGIO here) but none fails or is lost, and no lease outlives the probes.
  std::atomic<bool> done{false};
  std::atomic<int> failed_opens{0}, opens{0};
  std::thread opener([&] {
    while (!done) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) ++failed_opens;
      else ::close(fd);
      ++opens;
    }
  });
  int answers[3] = {0, 0, 0};
  for (int i = 0; i < 20000 || opens < 1000; ++i) ++answers[static_cast<int>(ProbeFileWriters(path))];
  done = true;
  opener.join();
  EXPECT_EQ(failed_opens, 0);
  EXPECT_EQ(answers[static_cast<int>(TFileWriters::kUnknown)], 0);
  EXPECT_GT(answers[static_cast<int>(TFileWriters::kBusy)], 0) << "the writer was never seen";
  EXPECT_EQ(LeasesOn(path), 0);
  EXPECT_EQ(ProbeFileWriters(path), TFileWriters::kNone);
}

}  // namespace
