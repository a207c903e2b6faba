#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tools/Utools.h"
#include "tools/fs.h"
#include "tools/log.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { oskel::ConfigureLog({}); }
  oskel::test::TempDir dir_;
};

TEST_F(LogTest, ConcurrentWritersLoseNoLineAndNeverInterleave) {
  const std::string path = dir_.File("log.txt");
  oskel::ConfigureLog({path, 0, 3});  // no rotation
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        oskel::Log("thread " + std::to_string(t) + " line " + std::to_string(i) +
                   std::string(100, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(oskel::test::ReadFile(path));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), lines.size());
  for (const std::string& l : lines) EXPECT_EQ(l.substr(l.size() - 100), std::string(100, 'x'));
}

TEST_F(LogTest, RotatesAtTheCapAndKeepsThreeOldFiles) {
  const std::string path = dir_.File("log.txt");
  oskel::ConfigureLog({path, 1000, 3});
  for (int i = 0; i < 100; ++i) oskel::Log("line " + std::to_string(i) + std::string(90, '.'));
  EXPECT_LE(oskel::FileSize(path), 1000u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(oskel::FileExists(path + "." + std::to_string(i))) << i;
    EXPECT_LE(oskel::FileSize(path + "." + std::to_string(i)), 1000u);
  }
  EXPECT_FALSE(oskel::FileExists(path + ".4"));
  // The newest line is in the live file, the one before the cut in .1.
  std::vector<std::string> live = Lines(oskel::test::ReadFile(path));
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back().substr(0, 8), "line 99.");
}

TEST_F(LogTest, SaveLogCases) {
  const std::string path = dir_.File("log.txt");
  Ttools::SaveLog(path, "first", false);
  Ttools::SaveLog(path, "", false);  // an empty line is still a line
  EXPECT_EQ(Lines(oskel::test::ReadFile(path)), (std::vector<std::string>{"first", ""}));
  Ttools::SaveLog(path, "fresh", true);
  EXPECT_EQ(Lines(oskel::test::ReadFile(path)), (std::vector<std::string>{"fresh"}));
  // A folder that does not exist: the line is lost, the call returns normally.
  Ttools::SaveLog(dir_.File("missing/dir/log.txt"), "lost", false);
  EXPECT_FALSE(oskel::FileExists(dir_.File("missing/dir/log.txt")));
}

TEST(TextHelpers, StripSpecialChar) {
  EXPECT_EQ(Ttools::stripSpecialChar("a\tb\nc\"d\\e"), "abcde");
  EXPECT_EQ(Ttools::stripSpecialChar("Debian GNU/Linux 12 (bookworm), 6.1."),
            "Debian GNU/Linux 12 (bookworm), 6.1.");
  EXPECT_EQ(Ttools::stripSpecialChar("caf\xC3\xA9"), "caf\xC3\xA9");  // above 255 stays
}

TEST(TextHelpers, CutStringByCharacter) {
  struct Case {
    const char* s;
    const char* ch;
    const char* want;
  } cases[] = {
      {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "\\", "HKLM"},
      {"HKCU\\Software", "\\", "HKCU"},
      {"\\leading", "\\", ""},
      {"no separator", "\\", ""},
      {"abc", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Ttools::CutStringByCharacter(c.s, c.ch), c.want) << c.s;
}

TEST(TextHelpers, SaveToTextFileWritesLinesAndRaisesOnFailure) {
  oskel::test::TempDir dir;
  Ttools::SaveToTextFile(dir.File("t.txt"), "a\r\nb\nc");
  EXPECT_EQ(Lines(oskel::test::ReadFile(dir.File("t.txt"))),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_THROW(Ttools::SaveToTextFile(dir.File("no/such/t.txt"), "x"), EToolsError);
}

}  // namespace

// Outside text (a file name, a command line) reaches the log as one line of its own: no control
// character gets through raw, so no text can end the line or forge the next one.
TEST_F(LogTest, ControlCharactersAreEscapedSoNoTextForgesALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain C:\\Windows\\x.exe", "plain C:\\Windows\\x.exe"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bel\x07"
                   "esc\x1b[31m del\x7f",
                   21),
       "nul\\u0000bel\\u0007esc\\u001B[31m del\\u007F"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009B31m"},
      {"NEL \xc2\x85 LS \xe2\x80\xa8 PS \xe2\x80\xa9 end", "NEL \\u0085 LS \\u2028 PS \\u2029 end"},
      {"non-ASCII \xc3\xa9 \xe2\x82\xac stays", "non-ASCII \xc3\xa9 \xe2\x82\xac stays"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(oskel::EscapeLogLine(c.in), c.out) << c.in;

  const std::string path = dir_.File("log.txt");
  oskel::ConfigureLog({path, 0, 3});
  oskel::Log("file created: /tmp/x\n* * * * * root touch pwned\nend");
  oskel::Log("next");
  EXPECT_EQ(Lines(oskel::test::ReadFile(path)),
            (std::vector<std::string>{"file created: /tmp/x\\n* * * * * root touch pwned\\nend",
                                      "next"}));
}

// With report_state (the Windows service passes its event log), a log that cannot be written is
// reported once when its lines start to fail and once when they are written again, that second
// report carrying the lines missed meanwhile; a run that ends while failing hands them over too.
// Never one report a line, and the text of one report stays within an event log entry.
TEST_F(LogTest, AnUnwritableLogIsReportedOncePerFailureStateWithTheLinesItMissed) {
  const std::string folder = dir_.File("logs");
  const std::string path = folder + "/log.txt";
  std::vector<std::pair<bool, std::string>> reports;
  oskel::TLogSettings settings{path, 0, 3};
  settings.report_state = [&reports](bool failing, std::string_view text) {
    reports.emplace_back(failing, std::string(text));
  };
  oskel::ConfigureLog(settings);
  oskel::test::WriteFile(folder, "a file where the log's folder should be");

  EXPECT_FALSE(oskel::CheckLogWritable().ok());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].first);
  EXPECT_NE(reports[0].second.find("cannot write the log"), std::string::npos) << reports[0].second;
  for (const char* line : {"one", "two", "three"}) oskel::Log(line);
  EXPECT_EQ(reports.size(), 1u) << "no report a line while failing";

  ASSERT_TRUE(oskel::RemoveFile(folder).ok());
  ASSERT_TRUE(oskel::EnsureParentDirectory(path).ok());
  oskel::Log("four");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].first);
  EXPECT_NE(reports[1].second.find("3 lines were missed"), std::string::npos) << reports[1].second;
  const std::string& back = reports[1].second;
  EXPECT_EQ(Lines(back.substr(back.rfind("missed:") + 7)),
            (std::vector<std::string>{"", "one", "two", "three"}))
      << back;
  EXPECT_EQ(oskel::test::ReadFile(path).find("three"), std::string::npos);
  EXPECT_NE(oskel::test::ReadFile(path).find("four"), std::string::npos);
  oskel::Log("five");
  EXPECT_EQ(reports.size(), 2u) << "no report while the log is written";

  // Failing again, with more missed text than one report holds; then the run ends.
  ASSERT_TRUE(oskel::RemoveFile(path).ok());
  ASSERT_TRUE(oskel::RemoveFile(folder).ok());
  oskel::test::WriteFile(folder, "in the way again");
  oskel::Log("six");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[2].first);
  EXPECT_NE(reports[2].second.find("The line: six"), std::string::npos) << reports[2].second;
  const std::string long_line(1000, 'x');
  for (int i = 0; i < 40; ++i) oskel::Log(long_line);
  EXPECT_EQ(reports.size(), 3u);
  oskel::FinishLog();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_TRUE(reports[3].first) << "still failing when the run ends";
  EXPECT_NE(reports[3].second.find("40 lines were missed"), std::string::npos)
      << reports[3].second.substr(0, 300);
  EXPECT_NE(reports[3].second.find("not kept"), std::string::npos);
  EXPECT_LE(reports[3].second.size(), oskel::kMissedBytes + 300);
  oskel::FinishLog();
  EXPECT_EQ(reports.size(), 4u) << "the end of a run reports its missed lines once";
}
