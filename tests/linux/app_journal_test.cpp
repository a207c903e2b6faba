// Under systemd the diagnostic log also goes to the journal, through the service's stderr,
// while the log file keeps its own format.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/journal_linux.h"
#include "support/test_support.h"

namespace {

// Path to the built program, which the systemd test below starts with execl.
const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";

// Formats the device and inode of an open descriptor as "dev:ino", the same form this file writes
// into JOURNAL_STREAM. If fstat fails it returns "", and the cases show that "" is never taken as
// the journal.
std::string StreamId(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(OskelJournal, StreamIsTheJournalOnlyWhenDeviceAndInodeMatch) {
  oskel::test::TempDir dir;
  oskel::test::WriteFile(dir.File("a"), "");
  oskel::test::WriteFile(dir.File("b"), "");
  int a = open(dir.File("a").c_str(), O_RDONLY);
  int b = open(dir.File("b").c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The "dev:ino" of descriptor a. The other cases are built from it: a trailing character added,
  // only the device part, and the identity of file b, which is a different file.
  const std::string id = StreamId(a);
  struct Case {
    const char* value;
    bool journal;
  } cases[] = {
      {id.c_str(), true},
      {nullptr, false},
      {"", false},
      {(id + "x").c_str(), false},
      {id.substr(0, id.find(':')).c_str(), false},
      {StreamId(b).c_str(), false},  // a stream inherited the variable, stderr went elsewhere
  };
  // Every case is checked against descriptor a. The message prints "null" so a null pointer is
  // never streamed into the failure output.
  for (const Case& c : cases) {
    EXPECT_EQ(oskel::app::StreamIsJournal(c.value, a), c.journal) << (c.value ? c.value : "null");
  }
  close(a);
  close(b);
}

// Each record is the line with a "<N>" priority prefix and one trailing newline. The cases give
// <3> to lines holding "err", "error" or "cannot open" and <6> to the others. A newline or tab
// inside the line becomes a space, so a record never spans two lines.
TEST(OskelJournal, RecordsCarryAPriorityAndStayOneLine) {
  struct Case {
    std::string line, record;
  } cases[] = {
      {"replayed 3 events from x.jsonl", "<6>replayed 3 events from x.jsonl\n"},
      {"Call API err: Couldn't connect to server", "<3>Call API err: Couldn't connect to server\n"},
      {"error in time: boom", "<3>error in time: boom\n"},
      {"cannot open the database /x: no", "<3>cannot open the database /x: no\n"},
      {"two\nlines\tand a tab", "<6>two lines and a tab\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(oskel::app::JournalRecord(c.line), c.record);
  // The batch is 18 + 20000 + 1 = 20019 bytes, so the record must cut it and report 20019 -
  // kJournalLineMax bytes left in the log file.
  const std::string batch = "parameter_event: [" + std::string(20000, 'x') + "]";
  const std::string cut = oskel::app::JournalRecord(batch);
  // Adds 3 to the length to cover the "<6>" prefix, so the kept text is exactly the first
  // kJournalLineMax bytes of the line.
  EXPECT_EQ(cut.substr(0, 3 + oskel::app::kJournalLineMax), "<6>" + batch.substr(0, oskel::app::kJournalLineMax));
  EXPECT_NE(cut.find("(" + std::to_string(batch.size() - oskel::app::kJournalLineMax) +
                     " more bytes in the log file)\n"),
            std::string::npos);
}

// Splits text on '\n' with getline: a final newline adds no empty entry, and a last line without a
// newline is still kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The sensor started as systemd starts a service: stderr is the stream JOURNAL_STREAM names.
// Every line of the log file reaches stderr, in order, with a priority prefix; the file keeps its
// lines bare. With JOURNAL_STREAM naming another stream nothing goes to stderr.
TEST(OskelJournal, UnderSystemdEveryLogLineAlsoReachesTheJournal) {
  // With journal true, JOURNAL_STREAM names stderr's own file. With false it names stdout, which
  // is /dev/null, so stderr must receive nothing.
  for (bool journal : {true, false}) {
    oskel::test::TempDir dir;
    const std::string log = dir.File("log.txt"), err = dir.File("stderr.txt");
    // The script gives the replay exactly one event, which the "replayed 1 events" check at the
    // end relies on.
    oskel::test::WriteFile(dir.File("script.jsonl"),
                           "{\"event\": \"ProcessCreation\", \"ProcessId\": 4242, "
                           "\"ImageFileName\": \"/usr/bin/true\"}\nnot json\n");
    oskel::test::WriteFile(dir.File("oskel.conf"),
                           "replay = " + dir.File("script.jsonl") +
                               "\ncollector = http://127.0.0.1:9/api/events/add\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Stderr must point at the file before StreamId reads it, or JOURNAL_STREAM would name the
      // inherited stderr.
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDERR_FILENO);
      freopen("/dev/null", "w", stdout);
      // Stdout is reopened on /dev/null first, so in the false case the variable names /dev/null.
      const std::string stream = journal ? StreamId(STDERR_FILENO) : StreamId(STDOUT_FILENO);
      setenv("JOURNAL_STREAM", stream.c_str(), 1);
      execl(kOskel.c_str(), kOskel.c_str(), "run", "--config", dir.File("oskel.conf").c_str(),
            "--db", dir.File("data.db").c_str(), "--log", log.c_str(), "--tick-ms", "100000",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits up to 500 × 20 ms = 10 s for the replay line in the log file, then sends SIGTERM
    // whether or not the line came.
    for (int i = 0; i < 500 && oskel::test::ReadFile(log).find("replayed") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The sensor must exit cleanly with 0 before its two outputs are compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::vector<std::string> file = Lines(oskel::test::ReadFile(log));
    const std::vector<std::string> stderr_lines = Lines(oskel::test::ReadFile(err));
    ASSERT_FALSE(file.empty());
    for (const std::string& l : file) EXPECT_NE(l[0], '<') << "the file keeps bare lines: " << l;
    if (!journal) {
      EXPECT_TRUE(stderr_lines.empty()) << oskel::test::ReadFile(err);
      continue;
    }
    ASSERT_EQ(stderr_lines.size(), file.size()) << oskel::test::ReadFile(err);
    for (size_t i = 0; i < file.size(); ++i) {
      // Lines drops the newline, so the expected line is the record without its last character.
      EXPECT_EQ(stderr_lines[i], oskel::app::JournalRecord(file[i]).substr(
                                     0, oskel::app::JournalRecord(file[i]).size() - 1));
    }
    EXPECT_NE(oskel::test::ReadFile(err).find("<6>replayed 1 events from"), std::string::npos)
        << oskel::test::ReadFile(err);
  }
}

}  // namespace
