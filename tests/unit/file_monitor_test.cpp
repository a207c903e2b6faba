// The file monitor on the scripted kit and a real store: the rules Config selects, the four
// handlers' drop tests, the stored rows and their fields, and what an error leaves behind.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "filter/scripted/script_feed.h"
#include "monitors/file/UFile.h"
#include "tools/localtime.h"
#include "unit/store_fixture.h"

namespace {

using Rules = std::vector<std::pair<std::string, int64_t>>;

// The six masks, in this order, behind every Filter 1 rule; since Rules compare as ordered
// vectors, the expected rules below depend on this order too.
const std::vector<std::string> kExe = {"*.exe", "*.dll", "*.bat", "*.lnk", "*.ocx", "*.dat"};

// One rule per mask in kExe, all with the same flags; for example ExeRules(FS_NE_WRITE) gives six
// rules, "*.exe" first and "*.dat" last.
Rules ExeRules(int64_t flags) {
  Rules r;
  for (const std::string& m : kExe) r.emplace_back(m, flags);
  return r;
}
// Appends b after a, keeping both orders, so ExeRules(x) + Rules{{"*.*", y}} lists the six mask
// rules before the all-files rule; a is taken by value, so the caller's left operand is left
// unchanged.
Rules operator+(Rules a, const Rules& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Escapes text for use inside a JSON string: newline and tab become the two-character escapes,
// backslash and double quote get a backslash in front, and every other byte, non-ASCII ones
// included, is copied as is. For example D:\tools\a.exe becomes D:\\tools\\a.exe.
std::string JsonBody(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t') {
      out += c == '\n' ? "\\n" : "\\t";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// One scripted notification as a JSON object: the event name unescaped, then the escaped FileName,
// then extra after a comma when it is not empty; extra must already be JSON members.
// Line("NotifyDeleteFile", path E:\x.txt, "\"OriginatorProcessId\":1") gives
// {"event":"NotifyDeleteFile","FileName":"E:\\x.txt","OriginatorProcessId":1}.
std::string Line(const std::string& event, const std::string& path, const std::string& extra) {
  return "{\"event\":\"" + event + "\",\"FileName\":\"" + JsonBody(path) + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Runs each test on the scripted kit backend over the store fixture; TearDown puts the platform
// backend back.
class FileMonitorTest : public oskel::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SetKitBackend(TKitBackend::Scripted);
  }
  // The monitor is released first, while the store it was built on and the scripted backend are
  // still in place.
  void TearDown() override {
    monitor_.reset();
    SetKitBackend(TKitBackend::Platform);
    StoreTest::TearDown();
  }

  // Config rows for object "File": (action, Filter).
  void SetFileConfig(const std::vector<std::pair<std::string, int>>& rows) {
    // Removes earlier File rows so each call replaces the configuration rather than adding to it;
    // action and filter are pasted into the SQL text exactly as given.
    raw_->Exec("DELETE FROM Config WHERE Object='File'");
    for (const auto& [action, filter] : rows) {
      raw_->Exec("INSERT INTO Config(Object, Action, Filter) VALUES('File','" + action + "'," +
                 std::to_string(filter) + ")");
    }
  }
  // A null clock means the fixture's clock_. selfDefenceAllDisk is the call whose effects the
  // setup tests check: the component active, cached I/O processing on, and the rules Config
  // selects.
  void StartMonitor(std::shared_ptr<oskel::TClock> clock = nullptr) {
    monitor_ = std::make_unique<TCBFile>(*store_, clock ? clock : clock_);
    monitor_->selfDefenceAllDisk();
  }
  // The component's current rules as (mask, flags) pairs in the order it reports them, so
  // comparisons check order as well as content.
  Rules RulesNow() const {
    Rules r;
    for (const RFileFilterRule& rule : monitor_->cbfMonitor->FilterRules()) {
      r.emplace_back(rule.Mask, rule.Flags);
    }
    return r;
  }
  long long Rows() { return raw_->Int("SELECT count(*) FROM Logs"); }

  std::unique_ptr<TCBFile> monitor_;
};

// The cases show that Filter 1 gives one rule per kExe mask and adds the action's flag to the
// executable set, Filter 2 gives one "*.*" rule, and 3, -1 and 0 add nothing. Actions that share a
// mask merge into one rule, and rules appear in the order their first action is handled: write,
// create, delete, read.
TEST_F(FileMonitorTest, SetupAddsTheRulesConfigSelectsInWriteCreateDeleteReadOrder) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, int>> config;
    Rules rules;
    int64_t executable_set;  // the flags the kit's executable set reports (Filter 1)
  } cases[] = {
      {"no File rows", {}, {}, 0},
      {"Write 1, Read 2", {{"Write", 1}, {"Read", 2}}, ExeRules(FS_NE_WRITE) + Rules{{"*.*", 4}},
       FS_NE_WRITE},
      {"all four 1", {{"Write", 1}, {"Read", 1}, {"Create", 1}, {"Delete", 1}}, ExeRules(269),
       FS_NE_ALL},
      {"3, -1 and 0 watch nothing",
       {{"Write", 3}, {"Create", -1}, {"Delete", 0}, {"Read", 2}},
       {{"*.*", FS_NE_READ}},
       0},
      {"write's all-files rule comes before create's patterns",
       {{"Write", 2}, {"Create", 1}, {"Delete", 2}, {"Read", 0}},
       Rules{{"*.*", FS_NE_WRITE | FS_NE_DELETE}} + ExeRules(FS_NE_CREATE), FS_NE_CREATE},
      {"the defaults (both platforms)",
       {{"Write", 1}, {"Create", 1}, {"Delete", 1}, {"Read", 0}},
       ExeRules(FS_NE_WRITE | FS_NE_CREATE | FS_NE_DELETE),
       FS_NE_WRITE | FS_NE_CREATE | FS_NE_DELETE},
      {"every file",
       {{"Write", 2}, {"Create", 2}, {"Delete", 2}, {"Read", 0}},
       {{"*.*", FS_NE_WRITE | FS_NE_CREATE | FS_NE_DELETE}},
       0},
  };
  // Each case writes Config, builds a new monitor and drops it at the end, so no rules or state
  // carry over to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetFileConfig(c.config);
    StartMonitor();
    EXPECT_TRUE(monitor_->cbfMonitor->Active());
    EXPECT_TRUE(monitor_->cbfMonitor->ProcessCachedIORequests());
    EXPECT_EQ(RulesNow(), c.rules);
    EXPECT_EQ(monitor_->cbfMonitor->ExecutableSetFlags(), c.executable_set);
    monitor_.reset();
  }
}

// The component is initialized and started before selfDefenceAllDisk runs; the call then leaves
// cached I/O processing off, yet still replaces the rules with Config's single all-files delete
// rule.
TEST_F(FileMonitorTest, AnActiveComponentIsNotStartedAgainButGetsItsRules) {
  SetFileConfig({{"Delete", 2}});
  monitor_ = std::make_unique<TCBFile>(*store_, clock_);
  monitor_->cbfMonitor->Initialize("{713CC6CE-B3E2-4fd9-838D-E28F558F6866}");
  monitor_->cbfMonitor->StartFilter();
  monitor_->selfDefenceAllDisk();
  EXPECT_FALSE(monitor_->cbfMonitor->ProcessCachedIORequests());  // step 1 was skipped
  EXPECT_EQ(RulesNow(), (Rules{{"*.*", FS_NE_DELETE}}));
}

// Filter 2 for all four actions gives one "*.*" rule, so only the handlers' own tests decide what
// is dropped. A write or read with a nonzero Position is dropped, but one without Position is
// kept. A missing OriginatorProcessId is stored as pid "0". On drive paths both backslash and ':'
// end a directory, so "doc.txt:stream" yields the name "stream". The extension comes from the name
// only, so "build.d\README" has none. The stored JSON writes '/' as "\/".
TEST_F(FileMonitorTest, EachAcceptedNotificationStoresOnePendingRow) {
  SetFileConfig({{"Write", 2}, {"Read", 2}, {"Create", 2}, {"Delete", 2}});
  StartMonitor();
  // The expected rows contain this text, so the handler must read the same time from clock_ as
  // this line does.
  const std::string now = oskel::FormatTimestamp(clock_->Now());
  struct Case {
    std::string line;
    const char* name;  // nullptr: dropped
    const char* action;
    std::string fields;
  } cases[] = {
      {Line("NotifyWriteFile", "D:\\tools\\setup.exe",
            "\"Position\":0,\"OriginatorProcessId\":4312"),
       "Write File", "Write",
       R"({"extention":".exe","file_name":"setup.exe","file_path":"D:\\tools\\setup.exe","pid":"4312"})"},
      {Line("NotifyWriteFile", "D:\\tools\\setup.exe", "\"Position\":4096"), nullptr, "", ""},
      {Line("NotifyReadFile", "D:\\tools\\setup.exe", "\"Position\":1"), nullptr, "", ""},
      {Line("NotifyReadFile", "D:\\data\\a.dat", "\"Position\":0,\"OriginatorProcessId\":9"),
       "Read File", "Read",
       R"({"extention":".dat","file_name":"a.dat","file_path":"D:\\data\\a.dat","pid":"9"})"},
      {Line("NotifyDeleteFile", "E:\\x.txt", "\"OriginatorProcessId\":1"), "Delete File", "Delete",
       R"({"extention":".txt","file_name":"x.txt","file_path":"E:\\x.txt","pid":"1"})"},
      // Drive C, in any letter case, anywhere in a drive path: no read, write or delete row.
      {Line("NotifyWriteFile", "C:\\Users\\a.exe", ""), nullptr, "", ""},
      {Line("NotifyReadFile", "c:\\users\\a.exe", ""), nullptr, "", ""},
      {Line("NotifyDeleteFile", "D:\\mnt\\c:\\a.exe", ""), nullptr, "", ""},
      {Line("NotifyCreateFile", "C:\\Users\\a.exe", "\"OriginatorProcessId\":5"), "Create File",
       "Create",
       R"({"extention":".exe","file_name":"a.exe","file_path":"C:\\Users\\a.exe","pid":"5"})"},
      // A "$" entry at a drive's root: no write, read or delete row; a create row.
      {Line("NotifyWriteFile", "D:\\$RECYCLE.BIN\\x.dat", ""), nullptr, "", ""},
      {Line("NotifyReadFile", "D:\\$Extend", ""), nullptr, "", ""},
      {Line("NotifyDeleteFile", "D:\\$x", ""), nullptr, "", ""},
      {Line("NotifyCreateFile", "D:\\$RECYCLE.BIN\\x.dat", ""), "Create File", "Create",
       R"({"extention":".dat","file_name":"x.dat","file_path":"D:\\$RECYCLE.BIN\\x.dat","pid":"0"})"},
      {Line("NotifyWriteFile", "D:\\", ""), "Write File", "Write",
       R"({"extention":"","file_name":"","file_path":"D:\\","pid":"0"})"},
      {Line("NotifyCreateFile", "D:\\build.d\\README", ""), "Create File", "Create",
       R"({"extention":"","file_name":"README","file_path":"D:\\build.d\\README","pid":"0"})"},
      {Line("NotifyCreateFile", "D:\\a\\doc.txt:stream", ""), "Create File", "Create",
       R"({"extention":"","file_name":"stream","file_path":"D:\\a\\doc.txt:stream","pid":"0"})"},
      // Linux paths: only '/' separates; the drive tests do not apply.
      {Line("NotifyWriteFile", "/home/u/notes:v2.txt", "\"OriginatorProcessId\":77"), "Write File",
       "Write",
       R"({"extention":".txt","file_name":"notes:v2.txt","file_path":"\/home\/u\/notes:v2.txt","pid":"77"})"},
      {Line("NotifyWriteFile", "/tmp/C:\\x", ""), "Write File", "Write",
       R"({"extention":"","file_name":"C:\\x","file_path":"\/tmp\/C:\\x","pid":"0"})"},
      {Line("NotifyDeleteFile", "/$x", ""), "Delete File", "Delete",
       R"({"extention":"","file_name":"$x","file_path":"\/$x","pid":"0"})"},
      {Line("NotifyReadFile", "/home/u/.bashrc", ""), "Read File", "Read",
       R"({"extention":".bashrc","file_name":".bashrc","file_path":"\/home\/u\/.bashrc","pid":"0"})"},
      {Line("NotifyCreateFile", "/build.d/README", ""), "Create File", "Create",
       R"({"extention":"","file_name":"README","file_path":"\/build.d\/README","pid":"0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case starts from an empty Logs table so that Rows counts only its own row.
    raw_->Exec("DELETE FROM Logs");
    // The feed accepts every line, including those the monitor drops; a dropped line simply leaves
    // no row.
    ASSERT_TRUE(FeedScriptLine(c.line).ok());
    if (!c.name) {
      EXPECT_EQ(Rows(), 0);
      continue;
    }
    ASSERT_EQ(Rows(), 1);
    // All columns in one '|'-joined string: type "Event", the action's name, log_time equal to
    // now, an empty time_sent, full_data "no" and level 1.
    const std::string row =
        "SELECT type||'|'||name||'|'||log_time||'|'||time_sent||'|'||"
        "full_data||'|'||level FROM Logs";
    EXPECT_EQ(raw_->Text(row), std::string("Event|") + c.name + "|" + now + "||no|1");
    // The data column is compared as text, so the member order (alert_time, object, action,
    // fields) and the key order inside fields are both checked.
    EXPECT_EQ(raw_->Text("SELECT data FROM Logs"),
              "{\"alert_time\":\"" + now + "\",\"object\":\"File\",\"action\":\"" + c.action +
                  "\",\"fields\":" + c.fields + "}");
  }
}

// Only create is watched, through an all-files rule. The paths carry a quote, backslashes,
// non-ASCII UTF-8, a tab, an apostrophe and a newline; Line escapes them for the feed, and the
// stored fields must parse back to the same bytes.
TEST_F(FileMonitorTest, FieldsOfAnyPathAreValidJsonThatGivesThePathBack) {
  SetFileConfig({{"Create", 2}});
  StartMonitor();
  const std::vector<std::string> paths = {"/tmp/we\"ird\\name.txt",
                                          "/home/j\xC3\xBCrgen/na\xC3\xAFve.txt", "/tmp/tab\there",
                                          "D:\\O'Brien's notes.txt", "/tmp/line\nbreak"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    raw_->Exec("DELETE FROM Logs");
    ASSERT_TRUE(FeedScriptLine(Line("NotifyCreateFile", path, "")).ok());
    rapidjson::Document doc;
    const std::string data = raw_->Text("SELECT data FROM Logs");
    // With encoding validation on, bytes that are not valid UTF-8 make the parse fail, so the
    // stored text must carry the non-ASCII names through intact.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(data.c_str());
    ASSERT_FALSE(doc.HasParseError()) << data;
    const rapidjson::Value& fields = doc["fields"];
    EXPECT_EQ(std::string(fields["file_path"].GetString()), path);
    // Exactly the four members seen in the table above, whatever the path holds.
    EXPECT_EQ(fields.MemberCount(), 4u);
  }
}

// A clock that fails: an error while a handler builds its row.
class TBrokenClock : public oskel::TClock {
 public:
  // Every call throws, so any handler that stamps its row with the time fails while building it.
  oskel::TimePoint Now() override { throw std::runtime_error("clock broke"); }
  void SleepMs(long) override {}
};

// All four actions are watched, but each handler meets the throwing clock. None stores a row, only
// the write handler writes a log line, and the feed still reports success for every line.
TEST_F(FileMonitorTest, AnErrorIsLoggedByTheWriteHandlerOnlyAndLosesTheEvent) {
  SetFileConfig({{"Write", 2}, {"Read", 2}, {"Create", 2}, {"Delete", 2}});
  StartMonitor(std::make_shared<TBrokenClock>());
  // Drops the log lines from setup so only the handlers' output is compared.
  ClearLog();
  for (const char* event :
       {"NotifyWriteFile", "NotifyReadFile", "NotifyCreateFile", "NotifyDeleteFile"}) {
    EXPECT_TRUE(FeedScriptLine(Line(event, "/srv/a.bin", "")).ok()) << event;
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"error write file: clock broke"});
}

// With no File rows the component gets no rules, so even a D: path with an executable mask stores
// nothing for any of the four events.
TEST_F(FileMonitorTest, WithoutRulesNothingIsStored) {
  SetFileConfig({});
  StartMonitor();
  for (const char* event :
       {"NotifyWriteFile", "NotifyReadFile", "NotifyCreateFile", "NotifyDeleteFile"}) {
    EXPECT_TRUE(FeedScriptLine(Line(event, "D:\\a.exe", "")).ok());
  }
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
