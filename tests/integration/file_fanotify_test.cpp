// The file monitor on the real fanotify source (root): operations of other processes on a scratch
// folder become rows, one per open-to-close sequence, and the sensor's own files and process never
// do. Without root the source refuses to start with one readable line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "filter/cbmonitor.h"
#include "filter/linux/fanotify_source.h"
#include "monitors/file/UFile.h"
#include "unit/store_fixture.h"

namespace {

// Runs `body` in a child process and waits for it. The child may only make plain system calls:
// the parent has threads.
pid_t RunChild(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

void WriteChunks(const char* path, int chunks, int flags) {
  char block[4096];
  memset(block, 'x', sizeof block);
  int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
  for (int i = 0; i < chunks; ++i) (void)!write(fd, block, sizeof block);
  close(fd);
}

struct RRow {
  std::string name, path, pid;
};

class FileFanotifyTest : public oskel::test::StoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: fanotify filesystem marks need CAP_SYS_ADMIN";
    StoreTest::SetUp();
    SetKitOwnFiles(
        {db_path_, db_path_ + "-wal", db_path_ + "-shm", db_path_ + "-journal", log_path_});
    raw_->Exec("DELETE FROM Config WHERE Object='File'");
    raw_->Exec(
        "INSERT INTO Config(Object, Action, Filter) VALUES('File','Write',2),"
        "('File','Create',2),('File','Delete',2),('File','Read',0)");
    monitor_ = std::make_unique<TCBFile>(*store_, clock_);
    monitor_->selfDefenceAllDisk();
    ASSERT_TRUE(monitor_->cbfMonitor->Active()) << oskel::test::ReadFile(log_path_);
    scratch_ = std::filesystem::canonical(dir_.path()).string() + "/scratch";
    std::filesystem::create_directory(scratch_);
  }
  void TearDown() override {
    monitor_.reset();
    SetKitOwnFiles({});
    if (conn_) StoreTest::TearDown();
  }

  // Every operation before this call has been handled once this returns: a child creates a
  // sentinel file, and the one dispatcher handles events in order.
  void Settle() {
    const std::string sentinel = scratch_ + "/sentinel-" + std::to_string(++sentinels_);
    RunChild([&] { close(open(sentinel.c_str(), O_CREAT | O_WRONLY, 0644)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const RRow& r : Rows()) {
        if (r.path == sentinel) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the sentinel's row never came";
  }

  // The rows about files under the scratch folder, in the order they were stored.
  std::vector<RRow> Rows(bool with_sentinels = true) {
    std::vector<RRow> out;
    std::vector<std::string> names = raw_->Column("SELECT name FROM Logs ORDER BY rowid");
    std::vector<std::string> data = raw_->Column("SELECT data FROM Logs ORDER BY rowid");
    for (size_t i = 0; i < names.size() && i < data.size(); ++i) {
      rapidjson::Document doc;
      doc.Parse(data[i].c_str());
      if (doc.HasParseError() || !doc.HasMember("fields")) continue;
      RRow r{names[i], doc["fields"]["file_path"].GetString(), doc["fields"]["pid"].GetString()};
      if (r.path.rfind(scratch_, 0) != 0) continue;
      if (!with_sentinels && r.path.find("/sentinel-") != std::string::npos) continue;
      out.push_back(r);
    }
    return out;
  }
  // The file_path of every row, whatever the folder.
  std::vector<std::string> AllPaths() {
    std::vector<std::string> out;
    for (const std::string& data : raw_->Column("SELECT data FROM Logs")) {
      rapidjson::Document doc;
      doc.Parse(data.c_str());
      if (!doc.HasParseError() && doc.HasMember("fields")) {
        out.push_back(doc["fields"]["file_path"].GetString());
      }
    }
    return out;
  }
  std::vector<std::string> NamesFor(const std::string& path) {
    std::vector<std::string> out;
    for (const RRow& r : Rows()) {
      if (r.path == path) out.push_back(r.name);
    }
    return out;
  }

  std::unique_ptr<TCBFile> monitor_;
  std::string scratch_;
  int sentinels_ = 0;
};

TEST_F(FileFanotifyTest, CreateWriteAndDeleteGiveOneRowEachWithTheProcess) {
  const std::string path = scratch_ + "/report.txt";
  pid_t child = RunChild([&] {
    WriteChunks(path.c_str(), 1, O_TRUNC);
    unlink(path.c_str());
  });
  Settle();
  EXPECT_EQ(NamesFor(path), (std::vector<std::string>{"Create File", "Write File", "Delete File"}));
  for (const RRow& r : Rows(false)) EXPECT_EQ(r.pid, std::to_string(child)) << r.name;
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM Logs WHERE full_data='no'"),
            raw_->Int("SELECT count(*) FROM Logs"));
}

TEST_F(FileFanotifyTest, OneWriteRowPerOpenToCloseSequence) {
  const std::string path = scratch_ + "/big.bin";
  RunChild([&] { WriteChunks(path.c_str(), 100, O_TRUNC); });
  Settle();
  EXPECT_EQ(NamesFor(path), (std::vector<std::string>{"Create File", "Write File"}));
  RunChild([&] { WriteChunks(path.c_str(), 100, O_APPEND); });  // a new sequence
  Settle();
  EXPECT_EQ(NamesFor(path), (std::vector<std::string>{"Create File", "Write File", "Write File"}));
  const auto stats = monitor_->cbfMonitor->SourceStats();
  EXPECT_GT(stats.Received, 0u);
  EXPECT_EQ(stats.Overflows, 0u);
  EXPECT_EQ(stats.Dropped, 0u);
}

TEST_F(FileFanotifyTest, AFolderRemovedWithItsFilesGivesADeleteRowForEach) {
  const std::string folder = scratch_ + "/tree";
  const std::string a = folder + "/a.txt", b = folder + "/b.txt";
  RunChild([&] {
    mkdir(folder.c_str(), 0755);
    WriteChunks(a.c_str(), 1, O_TRUNC);
    WriteChunks(b.c_str(), 1, O_TRUNC);
  });
  Settle();
  EXPECT_EQ(NamesFor(folder), std::vector<std::string>{"Create File"});  // folders count too
  RunChild([&] {  // as rm -rf does it: the files, then at once the folder
    unlink(a.c_str());
    unlink(b.c_str());
    rmdir(folder.c_str());
  });
  Settle();
  EXPECT_EQ(NamesFor(a), (std::vector<std::string>{"Create File", "Write File", "Delete File"}));
  EXPECT_EQ(NamesFor(b), (std::vector<std::string>{"Create File", "Write File", "Delete File"}));
  EXPECT_EQ(NamesFor(folder), (std::vector<std::string>{"Create File", "Delete File"}));
}

TEST_F(FileFanotifyTest, TheSensorsOwnFilesAndProcessGiveNoRows) {
  // Rows are being stored all along (each Settle stores one): the database and its journal are
  // written by this process. Another process writing the log is left out by the log's path.
  const std::string own = scratch_ + "/own.txt";
  WriteChunks(own.c_str(), 3, O_TRUNC);  // by this process: never reported
  const std::string other = scratch_ + "/other.txt";
  RunChild([&] {
    int fd = open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    (void)!write(fd, "x\n", 2);
    close(fd);
    WriteChunks(other.c_str(), 1, O_TRUNC);
  });
  Settle();
  Settle();
  EXPECT_TRUE(NamesFor(own).empty());
  EXPECT_EQ(NamesFor(other), (std::vector<std::string>{"Create File", "Write File"}));
  const std::string dir = std::filesystem::canonical(dir_.path()).string();
  for (const std::string& path : AllPaths()) {
    EXPECT_EQ(path.rfind(dir + "/data.db", 0), std::string::npos) << path;
    EXPECT_NE(path, dir + "/log.txt");
  }
}

// Drops CAP_SYS_ADMIN from the calling thread's effective set (capabilities are per thread).
bool DropAdminCapability() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
  return syscall(SYS_capset, &hdr, data) == 0;
}

class FileFanotifyStartTest : public oskel::test::StoreTest {};

TEST_F(FileFanotifyStartTest, WithoutAdminRightsTheFilterRefusesWithOneLineAndAddsNoRules) {
  std::string error = "<no error>";
  bool kit_active = true, monitor_active = true;
  size_t rules = 99;
  std::thread t([&] {
    if (!DropAdminCapability()) return;
    TcbfCBMonitor kit;
    kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
    try {
      kit.StartFilter();
    } catch (const ECBFilter& e) {
      error = e.what();
    }
    kit_active = kit.Active();

    TCBFile monitor(*store_, clock_);  // Config holds the Linux defaults: three rules' worth
    monitor.selfDefenceAllDisk();
    monitor_active = monitor.cbfMonitor->Active();
    rules = monitor.cbfMonitor->FilterRules().size();
  });
  t.join();
  EXPECT_EQ(error, "file filter: fanotify needs root (CAP_SYS_ADMIN): Operation not permitted");
  EXPECT_FALSE(kit_active);
  EXPECT_FALSE(monitor_active);
  EXPECT_EQ(rules, 0u);
  EXPECT_TRUE(LogLines().empty());  // the setup's failure is silent
}

TEST_F(FileFanotifyStartTest, LossesAreCountedAndLoggedOncePerBurst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: fanotify filesystem marks need CAP_SYS_ADMIN";
  oskel::test::TempDir scratch;
  const std::string dir = std::filesystem::canonical(scratch.path()).string();
  oskel::fanotify::SetFanotifyQueueBytes(1);  // a queue of one buffer
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TcbfCBMonitor kit;
  kit.OnNotifyWriteFile = [&](TcbfCBMonitor*, const std::string& f, int64_t, int32_t, int32_t,
                              int32_t, int32_t, int32_t&) {
    if (f.rfind(dir, 0) == 0) released.wait();  // the dispatcher stalls on our first file
  };
  kit.Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
  kit.StartFilter();
  oskel::fanotify::SetFanotifyQueueBytes(oskel::fanotify::TFanotifySource::kQueueBytes);
  kit.AddFilterRule("*.*", FS_NE_WRITE);

  // Bursts of writes to distinct files (the kernel folds nothing) until the queue drops some.
  auto burst = [&](int round) {
    RunChild([&] {
      char path[4096];
      for (int i = 0; i < 500; ++i) {
        snprintf(path, sizeof path, "%s/f%d-%d", dir.c_str(), round, i);
        WriteChunks(path, 1, O_TRUNC);
      }
    });
  };
  int round = 0;
  while (kit.SourceStats().Dropped == 0 && round < 50) burst(round++);
  const uint64_t dropped = kit.SourceStats().Dropped;
  burst(round++);  // the same burst goes on
  release.set_value();
  kit.StopFilter();

  EXPECT_GT(dropped, 0u);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u) << "one line when the burst starts, one with its count at its end";
  EXPECT_EQ(lines[0], "file filter: file events lost, the event queue overflowed");
  unsigned long long counted = 0;
  char rest[200] = {};
  ASSERT_EQ(sscanf(lines[1].c_str(),
                   "file filter: %llu file events dropped by the sensor's full "
                   "queue and %199[^\n]",
                   &counted, rest),
            2)
      << lines[1];
  EXPECT_GE(counted, dropped) << "the whole burst is counted, also what was lost after we looked";
  EXPECT_EQ(std::string(rest).rfind("0 kernel queue overflows in this burst", 0), 0u) << rest;
}

}  // namespace
