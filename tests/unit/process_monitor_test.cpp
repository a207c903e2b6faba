// The process monitor driven through the scripted kit, with the facts it asks for under the
// test's control and a real store: which settings attach which handlers and register which
// rules, the stored rows byte for byte, the fallbacks, and the events a failing helper drops.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/scripted/script_feed.h"
#include "monitors/process/UProcess.h"
#include "monitors/process/process_facts.h"
#include "monitors/process/process_fields.h"
#include "support/test_support.h"
#include "tools/log.h"
#include "unit/process_rows.h"

namespace {

using oskel::test::Field;
using oskel::test::FieldsOf;
using oskel::test::RStoredRow;

// Three hash strings in md5, sha1, sha256 order, returned for cmd.exe and expected verbatim in the
// stored rows.
const RImageHashes kCmdHashes{"0123456789ABCDEF0123456789ABCDEF",
                              "0123456789ABCDEF0123456789ABCDEF01234567",
                              "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};

// Answers as a test sets them; the failure values of the Ttools operations otherwise.
class TFakeFacts final : public TProcessFacts {
 public:
  // Image path per pid; a pid not listed gets "".
  std::map<uint32_t, std::string> paths;
  // Pids whose path lookup throws. They are checked before paths, so such a pid throws even if it
  // also has a path.
  std::set<uint32_t> path_throws;
  std::map<std::string, RImageHashes> hashes;
  // Paths whose hashing throws; the attempt is still logged in hashed first.
  std::set<std::string> hash_throws;
  // "none" is the only signer the monitor reports as not signed.
  std::string signer = "none";
  std::map<uint32_t, std::string> sids;
  std::map<std::string, std::string> users;
  // Token per pid, 0 for a pid not listed; each token the monitor opens is expected back through
  // CloseProcessUserToken.
  std::map<uint32_t, uint32_t> tokens;
  // Tokens in the order they were closed, so tests can compare them with the tokens the monitor
  // was given.
  std::vector<uint32_t> closed_tokens;

  std::string GetPathFromPID(uint32_t pid) override {
    if (path_throws.count(pid)) throw std::runtime_error("cannot read the image name");
    auto it = paths.find(pid);
    return it == paths.end() ? "" : it->second;
  }
  // Each HashImage call: its pid, path and the file identity it was given ("-" for none).
  std::vector<std::string> hashed;
  RImageHashes HashImage(uint32_t pid, const std::string& path,
                         const oskel::RExecutedFile* file) override {
    // The entry is pushed before the throw check, so a failed hash attempt still appears.
    hashed.push_back(std::to_string(pid) + " " + path + " " +
                     (file ? std::to_string(file->inode) + "/" + std::to_string(file->size) + "/" +
                                 std::to_string(file->mtime_ns)
                           : "-"));
    if (hash_throws.count(path)) throw std::runtime_error("sharing violation");
    auto it = hashes.find(path);
    // A miss yields md5 "No hash" with empty sha1 and sha256, the values the rows carry for
    // unknown images.
    return it == hashes.end() ? RImageHashes{"No hash", "", ""} : it->second;
  }
  std::string GetFileSigner(const std::string&) override { return signer; }
  std::string GetFullyQualifiedDomainName() override { return "ws1.corp.example"; }
  std::string GetLocalHostName() override { return "ws1"; }
  std::string GetProcessIntegrityLevel(int32_t) override { return "High"; }
  std::string GetProcessUserSID(uint32_t pid) override {
    auto it = sids.find(pid);
    return it == sids.end() ? "" : it->second;
  }
  std::string user_sid_prefix;  // "": a platform whose users have no ids (Windows)
  // Joins the prefix and the uid, so "S-1-22-1-" and 1000 give "S-1-22-1-1000". With no prefix,
  // every uid maps to "".
  std::string GetUserSIDFromUserId(uint32_t uid) override {
    return user_sid_prefix.empty() ? "" : user_sid_prefix + std::to_string(uid);
  }
  std::string GetUserNameFromSID(const std::string& sid) override {
    auto it = users.find(sid);
    return it == users.end() ? "" : it->second;
  }
  uint32_t GetProcessUserToken(uint32_t pid) override {
    auto it = tokens.find(pid);
    return it == tokens.end() ? 0 : it->second;
  }
  void CloseProcessUserToken(uint32_t token) override { closed_tokens.push_back(token); }
};

// Same checked feed as in the kit tests: a rejected line fails the test with its message.
void Feed(const std::string& line) {
  oskel::Status s = FeedScriptLine(line);
  ASSERT_TRUE(s.ok()) << line << ": " << s.message();
}

class ProcessMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKitBackend(TKitBackend::Scripted);
    // The facts object is shared with the monitor, so a test can change an answer after Start, as
    // TerminationRowAsStored does by erasing a path.
    facts_ = std::make_shared<TFakeFacts>();
  }
  void TearDown() override {
    // The monitor is destroyed first: destroying it stops its component while the scripted backend
    // is still selected.
    monitor_.reset();
    SetKitBackend(TKitBackend::Platform);
  }
  // A started monitor on settings (create, terminate).
  void Start(std::optional<int> create, std::optional<int> terminate) {
    // nullopt writes no Config row for that kind; the monitor then reads it as 0.
    store_.SetProcessConfig(create, terminate);
    // This replaces any earlier monitor. The settings test resets monitor_ at the end of each case
    // before starting the next one.
    monitor_ = std::make_unique<TProcess>(store_.db(), facts_);
    monitor_->startfilter();
  }
  // pid 500 is cmd.exe with a SID, a user name and token 0xFFFFFFFF. 400 is explorer.exe, the
  // creating process in the creation test. Both kinds are set to 2.
  void StartWithBothKinds() {
    facts_->paths = {{500, "C:\\Windows\\System32\\cmd.exe"}, {400, "C:\\Windows\\explorer.exe"}};
    facts_->hashes = {{"C:\\Windows\\System32\\cmd.exe", kCmdHashes}};
    facts_->sids = {{500, "S-1-5-21-7-1001"}};
    facts_->users = {{"S-1-5-21-7-1001", "CORP\\alice"}};
    facts_->tokens = {{500, 0xFFFFFFFFu}};
    facts_->signer = "Contoso Ltd";
    Start(2, 2);
  }

  oskel::test::TProcessStore store_;
  std::shared_ptr<TFakeFacts> facts_;
  std::unique_ptr<TProcess> monitor_;
};

}  // namespace

// For each kind, 0 switches it off, 1 registers the fixed list and 2 registers "*.*". The list
// comes first whenever either kind is 1, followed by "*.*" when either is 2. Values such as 3 or
// -1 register nothing and attach no handler for that kind, but the config fields keep the raw
// value.
TEST_F(ProcessMonitor, SettingsAttachHandlersAndRegisterRules) {
  const std::vector<std::string> kList = {"cmd.exe", ".exe", ".dll", ".bat", ".lnk", "rar.exe"};
  std::vector<std::string> list_and_all = kList;
  list_and_all.push_back("*.*");
  struct Case {
    std::optional<int> create, terminate;
    std::vector<std::string> rules;
    bool creation, termination;
  } cases[] = {
      {std::nullopt, std::nullopt, {}, false, false},  // no Config rows at all
      {0, 0, {}, false, false},
      {1, 0, kList, true, false},
      {0, 1, kList, false, true},
      {1, 2, list_and_all, true, true},
      {2, 1, list_and_all, true, true},
      {2, 2, {"*.*"}, true, true},
      {3, 0, {}, false, false},
      {3, 2, {"*.*"}, false, true},
      {-1, 1, kList, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "create " << c.create.value_or(-99) << ", terminate "
                                    << c.terminate.value_or(-99));
    Start(c.create, c.terminate);
    // A missing setting reads as 0.
    EXPECT_EQ(monitor_->config_create, c.create.value_or(0));
    EXPECT_EQ(monitor_->config_terminate, c.terminate.value_or(0));
    // The component is configured, initialised and started whatever the settings.
    EXPECT_TRUE(monitor_->cbfProcess->Active());
    // The monitor switches FilterOwnRequests on in every case.
    EXPECT_EQ(monitor_->cbfProcess->Config("FilterOwnRequests"), "true");
    std::vector<std::string> rules;
    for (const RProcessFilterRule& r : monitor_->cbfProcess->FilteredProcesses()) {
      // No registered rule follows children.
      EXPECT_FALSE(r.IncludeChildren) << r.Name;
      rules.push_back(r.Name);
    }
    EXPECT_EQ(rules, c.rules);
    // A handler is attached only for a kind set to 1 or 2.
    EXPECT_EQ(static_cast<bool>(monitor_->cbfProcess->OnProcessCreation), c.creation);
    EXPECT_EQ(static_cast<bool>(monitor_->cbfProcess->OnProcessTermination), c.termination);
    monitor_.reset();
  }
}

TEST_F(ProcessMonitor, OnlyTheKindsSwitchedOnAreStored) {
  // Creation uses the fixed list; termination is off.
  Start(1, 0);
  Feed(R"({"event":"ProcessCreation","ProcessId":21,"ImageFileName":"C:\\x\\cmd.exe"})");
  Feed(R"({"event":"ProcessCreation","ProcessId":22,"ImageFileName":"C:\\x\\notes.txt"})");
  Feed(R"({"event":"ProcessTermination","ProcessId":21})");
  std::vector<RStoredRow> rows = store_.Rows();
  ASSERT_EQ(rows.size(), 1u) << "one creation; no rule for notes.txt, no termination handler";
  EXPECT_EQ(rows[0].name, "Create Process");
  EXPECT_EQ(Field(FieldsOf(rows[0].data), "pid"), "21");
}

TEST_F(ProcessMonitor, CreationRowAsStored) {
  StartWithBothKinds();
  // ParentProcessId 4 and CreatingProcessId 400 differ, so the row shows which one feeds which
  // field.
  Feed(R"({"event":"ProcessCreation","ProcessId":500,"ParentProcessId":4,"CreatingProcessId":400,)"
       R"("ImageFileName":"C:\\Windows\\System32\\cmd.exe",)"
       R"("CommandLine":"cmd.exe /c \"echo hi\"\tC:\\dir/x é"})");
  std::vector<RStoredRow> rows = store_.Rows();
  ASSERT_EQ(rows.size(), 1u);
  const RStoredRow& r = rows[0];
  EXPECT_EQ(r.type, "Event");
  EXPECT_EQ(r.name, "Create Process");
  // log_time must be a date and time to the second, and alert_time in data repeats it.
  EXPECT_TRUE(std::regex_match(r.log_time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << r.log_time;
  EXPECT_EQ(r.time_sent, "");
  // time_sent is empty, full_data is "yes" and level is 1.
  EXPECT_EQ(r.full_data, "yes");
  EXPECT_EQ(r.level, 1);
  // Escapes: quote, backslash, slash and tab by the JSON rules; é unescaped. The parent's path
  // names the creating process (400); ppid is the parent (4).
  const std::string fields =
      R"({"command_line":"cmd.exe \/c \"echo hi\"\tC:\\dir\/x é",)"
      R"("image_path":"C:\\Windows\\System32\\cmd.exe","exe":"cmd.exe",)"
      R"("current_working_directory":"C:\\Windows\\System32\\",)"
      R"("md5_hash":"0123456789ABCDEF0123456789ABCDEF","pid":"500",)"
      R"("sha1_hash":"0123456789ABCDEF0123456789ABCDEF01234567",)"
      R"("sha256_hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
      R"("parent_image_path":"C:\\Windows\\explorer.exe","parent_exe":"explorer.exe",)"
      R"("ppid":"4","fqdn":"ws1.corp.example","host_name":"ws1","integrity_level":"High",)"
      R"("sid":"S-1-5-21-7-1001","user":"CORP\\alice","uid":"4294967295",)"
      R"("signature_valid":"signed","signer":"Contoso Ltd","access_level":"nil",)"
      R"("call_trace":"nil","env_vars":"nil","guid":"nil","parent_commandline":"nil",)"
      R"("parent_guid":"nil","target_address":"nil","target_guid":"nil","target_name":"nil",)"
      R"("target_pid":"nil"})";
  // data wraps the fields in alert_time, object and action. Fields the creation does not fill are
  // "nil".
  EXPECT_EQ(r.data, R"({"alert_time":")" + r.log_time +
                        R"(","object":"Process","action":"Create","fields":)" + fields + "}");
  // A creation row has 29 distinct members.
  EXPECT_EQ(FieldsOf(r.data).size(), 29u);
  // The one token GetProcessUserToken gave for 500 is closed. The uid field "4294967295" is that
  // token value, 0xFFFFFFFF, in decimal.
  EXPECT_EQ(facts_->closed_tokens, std::vector<uint32_t>{0xFFFFFFFFu}) << "the token is closed";
}

TEST_F(ProcessMonitor, TerminationRowAsStored) {
  StartWithBothKinds();
  Feed(R"({"event":"ProcessCreation","ProcessId":500,"ParentProcessId":4,)"
       R"("ImageFileName":"C:\\Windows\\System32\\cmd.exe","CommandLine":"cmd.exe"})");
  facts_->paths.erase(500);  // gone: only the kit still knows its image
  // The ProcessName member is not used; the image comes from the kit's memory of the creation.
  Feed(R"({"event":"ProcessTermination","ProcessId":500,"ProcessName":"ignored.exe"})");
  std::vector<RStoredRow> rows = store_.Rows();
  ASSERT_EQ(rows.size(), 2u);
  const RStoredRow& r = rows[1];
  EXPECT_EQ(r.name, "Terminate Process");
  EXPECT_EQ(r.full_data, "yes");
  // A termination row has no command line or parent, so those members are "nil". The hashes still
  // come from the remembered path.
  const std::string fields =
      R"({"image_path":"C:\\Windows\\System32\\cmd.exe","exe":"cmd.exe",)"
      R"("current_working_directory":"C:\\Windows\\System32\\",)"
      R"("md5_hash":"0123456789ABCDEF0123456789ABCDEF","pid":"500",)"
      R"("sha1_hash":"0123456789ABCDEF0123456789ABCDEF01234567",)"
      R"("sha256_hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
      R"("fqdn":"ws1.corp.example","host_name":"ws1","integrity_level":"High",)"
      R"("sid":"S-1-5-21-7-1001","user":"CORP\\alice","uid":"4294967295",)"
      R"("signature_valid":"signed","signer":"Contoso Ltd","command_line":"nil","guid":"nil",)"
      R"("parent_commandline":"nil","parent_exe":"nil","parent_guid":"nil",)"
      R"("parent_image_path":"nil","ppid":"nil","target_address":"nil","target_guid":"nil",)"
      R"("target_name":"nil","target_pid":"nil"})";
  EXPECT_EQ(r.data, R"({"alert_time":")" + r.log_time +
                        R"(","object":"Process","action":"Terminate","fields":)" + fields + "}");
  // A termination row has 26 members.
  EXPECT_EQ(FieldsOf(r.data).size(), 26u);
}

TEST_F(ProcessMonitor, AProcessGoneBeforeItsHandlerKeepsTheImageTheKitRead) {
  Start(2, 2);
  // The parent 650 is gone too, but the kit saw its creation.
  Feed(R"({"event":"ProcessCreation","ProcessId":650,"ImageFileName":"/usr/bin/bash"})");
  // The facts know no path for 650 either, so parent_image_path can only come from the kit having
  // seen 650's creation.
  Feed(R"({"event":"ProcessCreation","ProcessId":600,"ParentProcessId":650,)"
       R"("ImageFileName":"/usr/bin/true","CommandLine":"true"})");
  // Nobody knows the image of 700: the event is stored with the failure values.
  Feed(R"({"event":"ProcessCreation","ProcessId":700,"ParentProcessId":9})");
  std::vector<RStoredRow> rows = store_.Rows();
  // Three rows, one each for 650, 600 and 700.
  ASSERT_EQ(rows.size(), 3u);
  auto f = FieldsOf(rows[1].data);
  EXPECT_EQ(Field(f, "image_path"), "/usr/bin/true");
  EXPECT_EQ(Field(f, "exe"), "true");
  // The working directory is the image's folder with its trailing separator.
  EXPECT_EQ(Field(f, "current_working_directory"), "/usr/bin/");
  EXPECT_EQ(Field(f, "parent_image_path"), "/usr/bin/bash");
  EXPECT_EQ(Field(f, "parent_exe"), "bash");
  // With no image from the line or the facts, the row gets empty paths and "No hash". uid is "0"
  // because no token is listed, and signer is "none", hence "not signed".
  auto unknown = FieldsOf(rows[2].data);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"image_path", ""},
                                                        {"exe", ""},
                                                        {"current_working_directory", ""},
                                                        {"md5_hash", "No hash"},
                                                        {"sha1_hash", ""},
                                                        {"sha256_hash", ""},
                                                        {"parent_image_path", ""},
                                                        {"sid", ""},
                                                        {"user", ""},
                                                        {"uid", "0"},
                                                        {"signer", "none"},
                                                        {"signature_valid", "not signed"}}) {
    EXPECT_EQ(Field(unknown, key), value) << key;
  }
}

TEST_F(ProcessMonitor, BothRowsCarryTheUserTheKitCapturedThoughTheProcessIsGone) {
  // The process (pid 70x) is gone when its handlers run: /proc-style answers about it are the
  // failure values. Pid 71x is alive under another user, whom the system would name.
  facts_->sids = {{711, "S-1-22-1-0"}, {712, "S-1-22-1-0"}};
  // Token 0 for the live processes, matching the uid "0" expected when the monitor asks them.
  facts_->tokens = {{711, 0}, {712, 0}};
  facts_->users = {{"S-1-22-1-1000", "Unix User\\alice"}, {"S-1-22-1-0", "Unix User\\root"}};
  struct Case {
    const char* what;
    uint32_t pid;
    const char* prefix;   // the platform's SID form of a user id
    const char* user_id;  // the UserId member, "" for none
    const char* sid;
    const char* user;
    const char* uid;
    size_t tokens_opened;
  } cases[] = {
      {"captured, process gone", 701, "S-1-22-1-", "1000", "S-1-22-1-1000", "Unix User\\alice",
       "1000", 0},
      {"captured, account without a name", 702, "S-1-22-1-", "4242", "S-1-22-1-4242", "", "4242",
       0},
      {"captured wins over the live process", 711, "S-1-22-1-", "1000", "S-1-22-1-1000",
       "Unix User\\alice", "1000", 0},
      {"none captured: the live process", 712, "S-1-22-1-", "", "S-1-22-1-0", "Unix User\\root",
       "0", 2},
      {"none captured, process gone", 703, "S-1-22-1-", "", "", "", "0", 2},
      {"a platform without user ids asks the process", 711, "", "1000", "S-1-22-1-0",
       "Unix User\\root", "0", 2},
  };
  // The cases run one after another on the same monitor, with both kinds on "*.*". The captured
  // UserId gives the SID through GetUserSIDFromUserId and opens no token. Without a captured uid,
  // or when an empty prefix makes that SID "", the monitor asks the process and closes one token
  // per row.
  Start(2, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    facts_->user_sid_prefix = c.prefix;
    // Cleared so closed_tokens counts only this case's two rows.
    facts_->closed_tokens.clear();
    const size_t before = store_.Rows().size();
    // The UserId member is added only when the case gives one.
    const std::string uid_member = *c.user_id ? std::string(",\"UserId\":") + c.user_id : "";
    Feed(R"({"event":"ProcessCreation","ProcessId":)" + std::to_string(c.pid) +
         R"(,"ImageFileName":"/usr/bin/true")" + uid_member + "}");
    Feed(R"({"event":"ProcessTermination","ProcessId":)" + std::to_string(c.pid) + "}");
    std::vector<RStoredRow> rows = store_.Rows();
    // One creation row and one termination row per case.
    ASSERT_EQ(rows.size(), before + 2);
    for (size_t i = before; i < rows.size(); ++i) {
      auto f = FieldsOf(rows[i].data);
      EXPECT_EQ(Field(f, "sid"), c.sid) << rows[i].name;
      EXPECT_EQ(Field(f, "user"), c.user) << rows[i].name;
      EXPECT_EQ(Field(f, "uid"), c.uid) << rows[i].name;
    }
    EXPECT_EQ(facts_->closed_tokens.size(), c.tokens_opened) << "a token per row asked of the OS";
  }
}

TEST_F(ProcessMonitor, OnlyTheExactSignerNoneIsNotSigned) {
  // Creation rows only.
  Start(2, 0);
  struct Case {
    const char* signer;
    const char* valid;
  } cases[] = {{"none", "not signed"}, {"None", "signed"}, {"NONE", "signed"},
               {"none ", "signed"},    {"", "signed"},     {"Contoso Ltd", "signed"}};
  uint32_t pid = 800;
  for (const Case& c : cases) {
    facts_->signer = c.signer;
    // A fresh pid per case, from 801 upward.
    Feed(R"({"event":"ProcessCreation","ProcessId":)" + std::to_string(++pid) +
         R"(,"ImageFileName":"C:\\a.exe"})");
    auto f = FieldsOf(store_.Rows().back().data);
    EXPECT_EQ(Field(f, "signer"), c.signer);
    // Only the exact string "none" gives "not signed". A different case, a trailing space or an
    // empty signer all give "signed".
    EXPECT_EQ(Field(f, "signature_valid"), c.valid) << '"' << c.signer << '"';
  }
}

// A fact that cannot be read is a failure value in the row, never a lost event.
TEST_F(ProcessMonitor, AHelperThatThrowsLeavesItsFailureValueInTheRow) {
  // Log output goes to a temporary file so the test can check that the failures write nothing. The
  // saved settings are restored at the end.
  oskel::test::TempDir logs;
  const oskel::TLogSettings saved = oskel::LogSettings();
  oskel::TLogSettings settings = saved;
  settings.path = logs.File("log.txt");
  oskel::ConfigureLog(settings);

  facts_->paths = {{900, "C:\\a.exe"}, {901, "C:\\b.exe"}};
  // 902: the process, whose image the kit does not know; 950: the creating process of 903.
  facts_->path_throws = {902, 950};
  // Hashing b.exe throws on every attempt, both at its creation and at its termination.
  facts_->hash_throws = {"C:\\b.exe"};
  facts_->hashes = {{"C:\\a.exe", RImageHashes{"a-md5", "a-sha1", "a-sha256"}}};
  Start(2, 2);
  Feed(R"({"event":"ProcessCreation","ProcessId":900,"ImageFileName":"C:\\a.exe"})");
  // The hash fails, giving "No hash" and an empty sha1, but the image is still known.
  Feed(R"({"event":"ProcessCreation","ProcessId":901,"ImageFileName":"C:\\b.exe"})");
  // There is no image in the line, and the path lookup for 902 throws, so the image is "" as well.
  Feed(R"({"event":"ProcessCreation","ProcessId":902})");
  // The path lookup for the creator 950 throws, leaving parent_image_path "".
  Feed(R"({"event":"ProcessCreation","ProcessId":903,"CreatingProcessId":950,)"
       R"("ImageFileName":"C:\\a.exe"})");
  Feed(R"({"event":"ProcessTermination","ProcessId":901})");  // hashing b.exe fails again
  Feed(R"({"event":"ProcessTermination","ProcessId":900})");

  // name, pid, image, md5, sha1, parent image ("nil" in a termination)
  std::vector<std::string> rows;
  for (const RStoredRow& r : store_.Rows()) {
    auto f = FieldsOf(r.data);
    rows.push_back(r.name + " | " + Field(f, "pid") + " | " + Field(f, "image_path") + " | " +
                   Field(f, "md5_hash") + " | " + Field(f, "sha1_hash") + " | " +
                   Field(f, "parent_image_path"));
  }
  // Each event still gets its row; a throwing helper empties only its own fields.
  // parent_image_path is "" for creations with no known creator and "nil" in terminations.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Create Process | 900 | C:\\a.exe | a-md5 | a-sha1 | ",
                      "Create Process | 901 | C:\\b.exe | No hash |  | ",
                      "Create Process | 902 |  | No hash |  | ",
                      "Create Process | 903 | C:\\a.exe | a-md5 | a-sha1 | ",
                      "Terminate Process | 901 | C:\\b.exe | No hash |  | nil",
                      "Terminate Process | 900 | C:\\a.exe | a-md5 | a-sha1 | nil",
                  }));
  EXPECT_EQ(oskel::test::ReadFile(settings.path), "") << "nothing is logged";
  oskel::ConfigureLog(saved);
}

TEST_F(ProcessMonitor, DestroyingTheMonitorStopsItsComponent) {
  Start(2, 2);
  Feed(R"({"event":"ProcessCreation","ProcessId":31,"ImageFileName":"C:\\a.exe"})");
  monitor_.reset();
  // Once the monitor is destroyed, its component no longer takes lines, so the termination of 31
  // adds no row.
  EXPECT_FALSE(FeedScriptLine(R"({"event":"ProcessTermination","ProcessId":31})").ok());
  EXPECT_EQ(store_.Rows().size(), 1u);
}

// The file name is what follows the last separator, and the folder keeps that separator.
// "C:cmd.exe" splits after the drive colon, and a bare name has no folder. In the forward-slash
// cases a colon or backslash stays part of a name.
TEST(ProcessFields, FileNameAndFolderOfAnImagePath) {
  struct Case {
    const char* path;
    const char* exe;
    const char* folder;
  } cases[] = {
      {"C:\\Windows\\System32\\cmd.exe", "cmd.exe", "C:\\Windows\\System32\\"},
      {"C:cmd.exe", "cmd.exe", "C:"},
      {"cmd.exe", "cmd.exe", ""},
      {"", "", ""},
      {"/usr/bin/true", "true", "/usr/bin/"},
      {"/opt/a:b/tool", "tool", "/opt/a:b/"},  // a Linux path is cut at slashes only
      {"/usr/bin/odd\\name", "odd\\name", "/usr/bin/"},
      {"\\\\server\\share\\x.exe", "x.exe", "\\\\server\\share\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageFileNamePart(c.path), c.exe) << c.path;
    EXPECT_EQ(ImageFolderPart(c.path), c.folder) << c.path;
  }
}

// The image of a row is the one the kit captured at the exec, hashed as the file that exec ran;
// what the system says of the process now (another image after a second exec) is not asked. The
// parent's image is the kit's memory of the creator, which has ended.
TEST_F(ProcessMonitor, TheRowsDescribeTheImageAndFileTheKitCapturedAtTheExec) {
  // These are the processes' current answers, 600 now being /opt/later and 650 /usr/bin/other; the
  // rows must not use them.
  facts_->paths = {{600, "/opt/later"}, {650, "/usr/bin/other"}};
  facts_->hashes = {{"/usr/bin/dash", kCmdHashes}};
  Start(2, 2);
  Feed(R"({"event":"ProcessCreation","ProcessId":650,"ImageFileName":"/usr/bin/bash"})");
  // The ImageInode, ImageSize and ImageModifiedNs members give the file identity that HashImage
  // receives, printed as 77/1234/99.
  Feed(R"({"event":"ProcessCreation","ProcessId":600,"ParentProcessId":650,)"
       R"("ImageFileName":"/usr/bin/dash","ImageInode":77,"ImageSize":1234,)"
       R"("ImageModifiedNs":99})");
  // The termination hashes the same captured file again.
  Feed(R"({"event":"ProcessTermination","ProcessId":600})");
  Feed(R"({"event":"ProcessCreation","ProcessId":601,"ParentProcessId":650})");  // none known
  std::vector<RStoredRow> rows = store_.Rows();
  ASSERT_EQ(rows.size(), 4u);
  auto created = FieldsOf(rows[1].data);
  EXPECT_EQ(Field(created, "image_path"), "/usr/bin/dash");
  EXPECT_EQ(Field(created, "sha256_hash"), kCmdHashes.sha256);
  EXPECT_EQ(Field(created, "parent_image_path"), "/usr/bin/bash");
  EXPECT_EQ(Field(FieldsOf(rows[2].data), "image_path"), "/usr/bin/dash");
  auto unknown = FieldsOf(rows[3].data);
  EXPECT_EQ(Field(unknown, "image_path"), "") << "nothing captured, and the process is gone";
  // Each hash call is listed: bash with no file identity, dash twice with the captured identity,
  // and 601 with an empty path and no identity. The pids' current paths never appear.
  EXPECT_EQ(facts_->hashed, (std::vector<std::string>{"650 /usr/bin/bash -",
                                                      "600 /usr/bin/dash 77/1234/99",
                                                      "600 /usr/bin/dash 77/1234/99", "601  -"}));
}
