// The registry monitor end to end on the scripted kit: script lines in, Logs rows out, through a
// real store on a temporary database.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/scripted/script_feed.h"
#include "json/json_text.h"
#include "monitors/registry/URegistry.h"
#include "service/clock.h"
#include "store/UDatabase.h"
#include "support/test_support.h"
#include "tools/log.h"

namespace {

using oskel::json::Quote;
using namespace std::string_literals;
using Members = std::vector<std::pair<std::string, std::string>>;  // name, JSON value

// This is the unescaped key; Quote escapes it when it is put into a line. kRunShort is the same
// key as the monitor stores it, with the HKLM prefix.
const std::string kRun = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kRunShort = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kAdvanced =
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
// The default originator of every write, delete and rename line.
const std::string kTool = "C:\\Users\\Public\\dropper.exe";
// The exact order of members expected in each row's "fields" object; the enum Field below indexes
// values in this same order.
const char* const kFieldKeys[] = {"data", "fqdn", "hive",     "hostname", "image_path",
                                  "key",  "pid",  "type_key", "user",     "value"};

struct RRow {
  std::string type, name, log_time, data, time_sent, full_data;
  int level = 0;
};

// Every line carries the handle and the originator. Member values are raw JSON, so string values
// must be passed through Quote. For example, Event("CloseKey", 3, {}) yields
// {"event":"CloseKey","KeyHandle":3,"OriginatorProcessId":4242,"OriginatorProcessName":...}.
std::string Event(const std::string& event, int handle, const Members& members,
                  const std::string& process = kTool, int pid = 4242) {
  std::string line = "{\"event\":" + Quote(event) + ",\"KeyHandle\":" + std::to_string(handle) +
                     ",\"OriginatorProcessId\":" + std::to_string(pid) +
                     ",\"OriginatorProcessName\":" + Quote(process);
  for (const auto& [name, value] : members) line += "," + Quote(name) + ":" + value;
  return line + "}";
}

class RegistryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKitBackend(TKitBackend::Scripted);
    // Logging goes to a file in the temp folder, so a test can read back what the monitor logged.
    oskel::ConfigureLog({log_path_, 0, 3});
    oskel::Status st;
    conn_ = TStoreConnection::Open(dir_.File("data.db"), TConfigDefaults::Linux, &st);
    // Failing here aborts the test before it can use a null connection.
    ASSERT_NE(conn_, nullptr) << st.message();
    store_ = std::make_unique<TDatabase>(*conn_, clock_);
  }
  // Teardown runs in reverse order of dependency: the monitor before the store it writes to, and
  // the store before its connection. Only then are the logger and backend reset.
  void TearDown() override {
    monitor_.reset();
    store_.reset();
    conn_.reset();
    oskel::ConfigureLog({});
    SetKitBackend(TKitBackend::Platform);
  }

  // UPDATE changes only rows that already exist; once the Registry rows are deleted, this call has
  // no effect.
  void SetConfig(const std::string& action, int filter) {
    Exec("UPDATE Config SET Filter=" + std::to_string(filter) +
         " WHERE Object='Registry' AND Action='" + action + "'");
  }
  // Unlike the header's helper, a failed statement here is a fatal assertion inside this helper.
  void Exec(const std::string& sql) {
    std::lock_guard<std::mutex> g(conn_->lock());
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(conn_->handle(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "?");
  }
  // Host, domain and user come from fixed lambdas, so the fields are predictable. The monitor
  // shares clock_, so its timestamps equal Stamp().
  void StartMonitor() {
    TRegistryFacts facts;
    facts.FullyQualifiedDomainName = [] { return "host.corp.example"; };
    facts.LocalHostName = [] { return "host"; };
    facts.CurrentUserName = [] { return "svc-oskel"; };
    facts.clock = clock_;
    monitor_ = std::make_unique<TRegistry>(*store_, facts);
    monitor_->startfilter();
  }
  void Feed(const std::string& line) {
    oskel::Status s = FeedScriptLine(line);
    ASSERT_TRUE(s.ok()) << line << ": " << s.message();
  }
  // The opener is a different process, with pid 1, from the later writer, so tests see which
  // operation supplies image_path and pid.
  void Open(int handle, const std::string& key = kRun) {
    Feed(Event("BeforeOpenKey", handle, {{"FullName", Quote(key)}, {"DesiredAccess", "131103"}},
               "C:\\Windows\\System32\\reg.exe", 1));
  }
  // The after-line carries no value data, so the monitor must join it to the preceding before-line
  // on the same handle.
  void SetString(int handle, const std::string& name, const std::string& data,
                 const std::string& process = kTool) {
    Feed(Event("BeforeSetValue", handle,
               {{"ValueName", Quote(name)}, {"ValueType", "1"}, {"StringValue", Quote(data)}},
               process));
    Feed(Event("AfterSetValue", handle, {}, process));
  }
  void Delete(int handle, const std::string& name, const std::string& process = kTool) {
    Feed(Event("BeforeDeleteValue", handle, {{"ValueName", Quote(name)}}, process));
    Feed(Event("AfterDeleteValue", handle, {}, process));
  }
  void Rename(int handle, const std::string& new_name, const std::string& process = kTool) {
    Feed(Event("BeforeRenameKey", handle, {{"NewName", Quote(new_name)}}, process));
    Feed(Event("AfterRenameKey", handle, {}, process));
  }

  // Flushing first makes rows the monitor has queued visible to this read. Taking
  // sqlite3_column_bytes as the length keeps embedded NULs in the text.
  std::vector<RRow> Rows() {
    store_->Flush();  // what the monitors saved is committed
    std::vector<RRow> rows;
    std::lock_guard<std::mutex> g(conn_->lock());
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT type,name,log_time,data,time_sent,full_data,level FROM Logs ORDER BY rowid";
    if (sqlite3_prepare_v2(conn_->handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(conn_->handle());
      return rows;
    }
    auto text = [&](int c) {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      return p ? std::string(p, sqlite3_column_bytes(stmt, c)) : std::string();
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.push_back(
          {text(0), text(1), text(2), text(3), text(4), text(5), sqlite3_column_int(stmt, 6)});
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const RRow& row : Rows()) names.push_back(row.name);
    return names;
  }
  // The fields object of a row, checked to hold exactly the ten keys in order.
  std::vector<std::string> Fields(const RRow& row) {
    // Extra or missing members are caught by the index checks. Values are copied with their
    // length, so NUL bytes survive.
    rapidjson::Document doc;
    doc.Parse(row.data.c_str(), row.data.size());
    std::vector<std::string> values;
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("fields")) {
      ADD_FAILURE() << "not an envelope: " << row.data;
      return values;
    }
    const rapidjson::Value& fields = doc["fields"];
    size_t i = 0;
    for (auto m = fields.MemberBegin(); m != fields.MemberEnd(); ++m, ++i) {
      EXPECT_LT(i, std::size(kFieldKeys));
      if (i < std::size(kFieldKeys)) {
        EXPECT_STREQ(m->name.GetString(), kFieldKeys[i]);
      }
      values.emplace_back(m->value.GetString(), m->value.GetStringLength());
    }
    EXPECT_EQ(i, std::size(kFieldKeys));
    return values;
  }
  // The clock is never advanced in these tests, so every row's log_time and alert_time equal this
  // value.
  std::string Stamp() const { return oskel::FormatTimestamp(clock_->Now()); }

  oskel::test::TempDir dir_;
  const std::string log_path_ = dir_.File("log.txt");
  std::shared_ptr<oskel::TManualClock> clock_ =
      std::make_shared<oskel::TManualClock>(std::chrono::system_clock::from_time_t(1709640000));
  std::unique_ptr<TStoreConnection> conn_;
  std::unique_ptr<TDatabase> store_;
  std::unique_ptr<TRegistry> monitor_;
};

// Indexes into the vector returned by Fields; for example, kKey is 5 and selects "key".
enum Field { kData, kFqdn, kHive, kHostname, kImagePath, kKey, kPid, kTypeKey, kUser, kValue };

// The path is resolved relative to this source file's folder. If __FILE__ had no separator, npos +
// 1 would wrap to 0, leaving "../data/registry/run_key.jsonl" relative to the working directory.
std::string ScenarioPath() {
  std::string here = __FILE__;
  size_t cut = here.find_last_of("/\\");
  return here.substr(0, cut + 1) + "../data/registry/run_key.jsonl";
}

}  // namespace

TEST_F(RegistryMonitorTest, TheRunKeyScriptStoresOneCreateOneDeleteAndOneEdit) {
  StartMonitor();
  int fed = 0;
  oskel::Status s = FeedScriptFile(ScenarioPath(), &fed);
  // Skips only when the file could not be read at all; any failure after lines were fed fails the
  // test.
  if (fed == 0 && !s.ok()) GTEST_SKIP() << "script not reachable from this build: " << s.message();
  ASSERT_TRUE(s.ok()) << s.message();

  std::vector<RRow> rows = Rows();
  // The script's create, delete and rename come out as one row each, in that order.
  ASSERT_EQ(rows.size(), 3u);
  const std::string t = Stamp();
  EXPECT_EQ(rows[0].name, "Create Registry");
  EXPECT_EQ(
      rows[0].data,
      "{\"alert_time\":\"" + t +
          "\",\"object\":\"Registry\",\"action\":\"Add\",\"fields\":"
          "{\"data\":\"C:\\\\evil.exe\",\"fqdn\":\"host.corp.example\",\"hive\":\"HKLM\","
          "\"hostname\":\"host\",\"image_path\":\"C:\\\\Users\\\\Public\\\\dropper.exe\","
          "\"key\":\"HKLM\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run\","
          "\"pid\":\"4242\",\"type_key\":\"1\",\"user\":\"svc-oskel\",\"value\":\"Updater\"}}");
  // The common columns are identical on every registry row.
  for (const RRow& row : rows) {
    EXPECT_EQ(row.type, "Event");
    EXPECT_EQ(row.log_time, t);
    EXPECT_EQ(row.time_sent, "");
    EXPECT_EQ(row.full_data, "yes");
    EXPECT_EQ(row.level, 1);
  }

  EXPECT_EQ(rows[1].name, "Delete Registry");
  EXPECT_NE(rows[1].data.find("\"action\":\"Remove\""), std::string::npos);
  std::vector<std::string> del = Fields(rows[1]);
  ASSERT_EQ(del.size(), 10u);
  // A delete row carries the value name but empty data and type_key "0".
  EXPECT_EQ(del[kValue], "Updater");
  EXPECT_EQ(del[kData], "");
  EXPECT_EQ(del[kTypeKey], "0");
  EXPECT_EQ(del[kKey], kRunShort);

  EXPECT_EQ(rows[2].name, "Edit Registry");
  EXPECT_NE(rows[2].data.find("\"action\":\"Edit\""), std::string::npos);
  std::vector<std::string> edit = Fields(rows[2]);
  ASSERT_EQ(edit.size(), 10u);
  EXPECT_EQ(edit[kValue], "RunDisabled");  // the new name
  EXPECT_EQ(edit[kKey], kRunShort);        // the name it was opened under
  EXPECT_EQ(edit[kHive], "HKLM");
  EXPECT_EQ(monitor_->Component().KeyContexts(), 0u);  // the script closes its handle
}

// Both masks get one identical flag set, and no access flags.
TEST_F(RegistryMonitorTest, StartAddsTheRulesWithTheirFlagsMerged) {
  StartMonitor();
  const TcbfCBRegistry& kit = monitor_->Component();
  EXPECT_TRUE(kit.Active());
  EXPECT_TRUE(kit.SerializeEvents());
  std::vector<RRegFilterRule> rules = kit.FilterRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Mask, "*CurrentVersion\\Run*");
  EXPECT_EQ(rules[1].Mask, "*SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced*");
  for (const RRegFilterRule& rule : rules) {
    EXPECT_EQ(rule.AccessFlags, 0);
    // create, open, rename; the three after-flags (0x820200) and the two value captures.
    EXPECT_EQ(rule.ControlFlags,
              0x1 | 0x4 | 0x100 | 0x820200 | REG_CE_BEFORE_SET_VALUE | REG_CE_BEFORE_DELETE_VALUE);
  }
}

// startfilter takes the start failure without throwing. It logs one line with the source's message
// and adds no rules.
TEST_F(RegistryMonitorTest, OnLinuxThePlatformFilterFailsWithOneLogLineAndNoRules) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the platform source starts, its key rename watch needing no rights "
                  "(tests/windows/filter_reg_rename_test.cpp)";
#endif
  SetKitBackend(TKitBackend::Platform);
  StartMonitor();
  EXPECT_FALSE(monitor_->Component().Active());
  EXPECT_TRUE(monitor_->Component().FilterRules().empty());
  const std::string log = oskel::test::ReadFile(log_path_);
  EXPECT_EQ(log.rfind("error start registry filter: registry source: ", 0), 0u) << log;
  EXPECT_TRUE(Rows().empty());
}

// Only a Config Filter of exactly 1 enables a kind; 0, 2, 3 and -1 all leave it off. The open,
// create and cleanup handlers are always set.
TEST_F(RegistryMonitorTest, OnlyASettingOfOneSwitchesAKindOn) {
  struct Case {
    int add, remove, edit;
    std::vector<std::string> want;
  } cases[] = {
      {1, 1, 1, {"Create Registry", "Delete Registry", "Edit Registry"}},
      {1, 0, 0, {"Create Registry"}},
      {0, 1, 0, {"Delete Registry"}},
      {0, 0, 1, {"Edit Registry"}},
      {2, 2, 2, {}},
      {0, 0, 0, {}},
      {-1, 3, 1, {"Edit Registry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.add) + "/" + std::to_string(c.remove) + "/" +
                 std::to_string(c.edit));
    // Logs is emptied per case, and the monitor is reset at the end of each case, so every case
    // starts with its own component and no rows.
    Exec("DELETE FROM Logs");
    SetConfig("Add", c.add);
    SetConfig("Remove", c.remove);
    SetConfig("Edit", c.edit);
    StartMonitor();
    const TcbfCBRegistry& kit = monitor_->Component();
    EXPECT_TRUE(kit.OnBeforeCreateKey && kit.OnBeforeOpenKey && kit.OnCleanupKeyContext);
    EXPECT_EQ(static_cast<bool>(kit.OnAfterSetValue), c.add == 1);
    EXPECT_EQ(static_cast<bool>(kit.OnBeforeSetValue), c.add == 1);
    EXPECT_EQ(static_cast<bool>(kit.OnAfterDeleteValue), c.remove == 1);
    EXPECT_EQ(static_cast<bool>(kit.OnBeforeRenameKey), c.edit == 1);
    Open(1);
    EXPECT_EQ(kit.KeyContexts(), 1u);  // contexts are made whatever the settings
    SetString(1, "Updater", "C:\\evil.exe");
    Delete(1, "Updater");
    Rename(1, "RunDisabled");
    EXPECT_EQ(Names(), c.want);
    monitor_.reset();
  }
}

// With no Registry rows in Config, every kind is off and nothing is stored.
TEST_F(RegistryMonitorTest, MissingConfigRowsLeaveEveryKindOff) {
  Exec("DELETE FROM Config WHERE Object='Registry'");
  StartMonitor();
  Open(1);
  SetString(1, "Updater", "C:\\evil.exe");
  Delete(1, "Updater");
  EXPECT_TRUE(Rows().empty());
}

// Exclusion compares the whole originator path without regard to case, and depends on the
// operation. explorer.exe is excluded for sets and renames, regedit.exe for deletes.
// D:\tools\regedit.exe and an empty name are still stored.
TEST_F(RegistryMonitorTest, ExcludedOriginatorsAreNotReported) {
  struct Case {
    const char* kind;
    std::string process;
    bool stored;
  } cases[] = {
      {"set", "C:\\Windows\\explorer.exe", false},
      {"set", "C:\\WINDOWS\\EXPLORER.EXE", false},
      {"set", "c:\\windows\\Explorer.Exe", false},
      {"set", "C:\\Windows\\regedit.exe", true},
      {"set", "", true},
      {"delete", "C:\\Windows\\explorer.exe", true},
      {"delete", "C:\\Windows\\regedit.exe", false},
      {"delete", "C:\\WINDOWS\\REGEDIT.EXE", false},
      {"delete", "D:\\tools\\regedit.exe", true},
      {"rename", "C:\\Windows\\EXPLORER.exe", false},
      {"rename", "C:\\Windows\\regedit.exe", true},
  };
  StartMonitor();
  int handle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " by " + c.process);
    Exec("DELETE FROM Logs");
    // A new handle for each case means no value state carries over from the previous case.
    Open(++handle);
    if (std::string(c.kind) == "set") SetString(handle, "A", "B", c.process);
    if (std::string(c.kind) == "delete") Delete(handle, "A", c.process);
    if (std::string(c.kind) == "rename") Rename(handle, "N", c.process);
    EXPECT_EQ(Rows().size(), c.stored ? 1u : 0u);
  }
}

// RunOnce and RunServices also match the Run mask. The Advanced key gets a context from the second
// rule but stores nothing; the Policies key matches no rule, so it gets no context.
TEST_F(RegistryMonitorTest, OnlyKeysNamingCurrentVersionRunAreStored) {
  const std::string sid_run =
      "\\REGISTRY\\USER\\S-1-5-21-1004\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  struct Case {
    std::string key;
    size_t contexts;
    std::string stored_key;  // "" for nothing stored
  } cases[] = {
      {kRun, 1, kRunShort},
      {kRun + "Once", 1, kRunShort + "Once"},
      {kRun + "Services", 1, kRunShort + "Services"},
      {sid_run, 1, "HKU\\S-1-5-21-1004\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {kAdvanced, 1, ""},
      {"\\REGISTRY\\MACHINE\\SOFTWARE\\Policies\\Explorer", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Exec("DELETE FROM Logs");
    StartMonitor();
    Open(1, c.key);
    EXPECT_EQ(monitor_->Component().KeyContexts(), c.contexts);
    SetString(1, "Updater", "C:\\evil.exe");
    std::vector<RRow> rows = Rows();
    ASSERT_EQ(rows.size(), c.stored_key.empty() ? 0u : 1u);
    if (!rows.empty()) {
      std::vector<std::string> f = Fields(rows[0]);
      EXPECT_EQ(f[kKey], c.stored_key);
      // The hive is the stored key up to its first backslash: \REGISTRY\MACHINE becomes HKLM and
      // \REGISTRY\USER becomes HKU.
      EXPECT_EQ(f[kHive], c.stored_key.substr(0, c.stored_key.find('\\')));
    }
    monitor_.reset();
  }
}

// The kit matches by FullName and raises the events, but without a context the monitor writes
// nothing.
TEST_F(RegistryMonitorTest, AWriteOnAHandleWithoutContextStoresNothing) {
  StartMonitor();
  // Opened before the filter started: the kit knows the key's name but holds no context.
  Feed(Event("BeforeSetValue", 5, {{"FullName", Quote(kRun)}, {"ValueName", "\"A\""}}));
  Feed(Event("AfterSetValue", 5, {{"FullName", Quote(kRun)}}));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RegistryMonitorTest, ValueDataBecomesTextByItsType) {
  struct Case {
    Members value;
    std::string data, type_key, name;
  } cases[] = {
      {{{"ValueName", "\"Bin\""}, {"ValueType", "3"}, {"BinaryValue", "\"00 1F A0\""}},
       "[3] 00 1F A0",
       "3",
       "Bin"},
      {{{"ValueType", "3"},
        {"BinaryValue", "\"000102030405060708090A0B0C0D0E0F101112131415161718\""}},
       "[25] 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13...",
       "3",
       "(Default)"},
      {{{"ValueName", "\"Multi\""}, {"ValueType", "7"}, {"StringValue", "\"a.exe\\u0017b.exe\""}},
       "a.exe b.exe",
       "7",
       "Multi"},
      {{{"ValueName", "\"Q\""}, {"ValueType", "11"}, {"IntegerValue", "-9000000000000000000"}},
       "-9000000000000000000",
       "11",
       "Q"},
      {{{"ValueName", "\"D\""}, {"ValueType", "4"}, {"IntegerValue", "4294967295"}},
       "4294967295",
       "4",
       "D"},
      {{{"ValueName", "\"E\""}, {"ValueType", "2"}, {"StringValue", "\"%TEMP%\\\\x.exe\""}},
       "%TEMP%\\x.exe",
       "2",
       "E"},
      {{{"ValueName", "\"BE\""}, {"ValueType", "5"}, {"IntegerValue", "7"}}, "", "5", "BE"},
  };
  StartMonitor();
  Open(1);
  // The same handle 1 serves every case, each case feeding one before-line and after-line pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Exec("DELETE FROM Logs");
    Feed(Event("BeforeSetValue", 1, c.value));
    Feed(Event("AfterSetValue", 1, {{"Status", "0"}}));
    std::vector<RRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> f = Fields(rows[0]);
    EXPECT_EQ(f[kData], c.data);
    EXPECT_EQ(f[kTypeKey], c.type_key);
    EXPECT_EQ(f[kValue], c.name);
  }
}

TEST_F(RegistryMonitorTest, NamesAndDataSurviveNulQuotesAndNonAscii) {
  // The s suffix keeps the embedded NUL; with a plain literal the string would end there.
  const std::string name = "Up\"da\\te/r\0x\xC3\xA9\xE6\x97\xA5"s;
  const std::string data = "C:\\Program Files\\\"q\"\\\xD0\xB6\0\t\n.exe"s;
  StartMonitor();
  Open(1);
  SetString(1, name, data, "C:\\Users\\J\xC3\xBCrgen\\x.exe");
  std::vector<RRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> f = Fields(rows[0]);
  ASSERT_EQ(f.size(), 10u);
  EXPECT_EQ(f[kValue], name);
  EXPECT_EQ(f[kData], data);
  EXPECT_EQ(f[kImagePath], "C:\\Users\\J\xC3\xBCrgen\\x.exe");
}

// A nonzero status (5 here) does not stop the row from being stored.
TEST_F(RegistryMonitorTest, AFailedWriteIsStoredLikeASuccessfulOne) {
  StartMonitor();
  Open(1);
  Feed(Event("BeforeSetValue", 1, {{"ValueName", "\"A\""}}));
  Feed(Event("AfterSetValue", 1, {{"Status", "5"}}));
  EXPECT_EQ(Names(), std::vector<std::string>{"Create Registry"});
}

TEST_F(RegistryMonitorTest, AnExcludedOperationLeavesNothingForTheNextOneOnTheHandle) {
  StartMonitor();
  Open(1);
  // Delete on the same handle must report "Gone" with empty data, not the excluded set's name or
  // data.
  SetString(1, "Stale", "C:\\stale.exe", "C:\\Windows\\explorer.exe");  // excluded, kept
  Delete(1, "Gone");
  Open(2);
  // The following write must report "Updater", not the excluded rename's new name.
  Rename(2, "RunHidden", "C:\\Windows\\explorer.exe");  // excluded, kept
  SetString(2, "Updater", "C:\\evil.exe");
  std::vector<RRow> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> del = Fields(rows[0]);
  EXPECT_EQ(del[kValue], "Gone");
  EXPECT_EQ(del[kData], "");
  EXPECT_EQ(del[kTypeKey], "0");
  std::vector<std::string> set = Fields(rows[1]);
  EXPECT_EQ(set[kValue], "Updater");
  EXPECT_EQ(set[kData], "C:\\evil.exe");

  // An after-event with no before-event of its own reports what the excluded rename left.
  Exec("DELETE FROM Logs");
  Open(3);
  Rename(3, "RunHidden", "C:\\Windows\\explorer.exe");
  Feed(Event("AfterDeleteValue", 3, {}));
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Fields(rows[0])[kValue], "RunHidden");
}

// A name containing "unikey" is not on the exclusion list, so the row is stored.
TEST_F(RegistryMonitorTest, AProcessCalledUnikeyIsStillReported) {
  StartMonitor();
  Open(1);
  SetString(1, "UniKey", "C:\\Program Files\\UniKey\\unikey.exe", "C:\\UniKey\\UniKeyNT.exe");
  EXPECT_EQ(Names(), std::vector<std::string>{"Create Registry"});
}

// 500 opens make 500 contexts, and a CloseKey for each handle brings the count back to 0.
TEST_F(RegistryMonitorTest, ContextsAreReleasedWhenTheKitClosesTheirHandles) {
  StartMonitor();
  for (int h = 0; h < 500; ++h) Open(h);
  EXPECT_EQ(monitor_->Component().KeyContexts(), 500u);
  for (int h = 0; h < 500; ++h) Feed(Event("CloseKey", h, {}));
  EXPECT_EQ(monitor_->Component().KeyContexts(), 0u);
}

// Once the monitor is destroyed, no component takes the line, so feeding fails and no row appears.
TEST_F(RegistryMonitorTest, NoHandlerRunsOnceTheMonitorIsGone) {
  StartMonitor();
  Open(1);
  monitor_.reset();
  EXPECT_FALSE(FeedScriptLine(Event("AfterSetValue", 1, {{"FullName", Quote(kRun)}})).ok());
  EXPECT_TRUE(Rows().empty());
}
