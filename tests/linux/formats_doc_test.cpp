// docs/FORMATS.md held against what the programs really write: every example block of the
// document (a fenced block whose info string names it, "```json data-create-process") is compared
// with the text the same situation produces here, through `oskel init`, `oskel replay`, `oskel run`
// posting to `oskel-collector`, `oskel status`, and the store, uploader and detail builder
// in-process where no program shows the text (a refusal, the HTTP request, the Windows defaults).
//
// JSON is compared by shape: the text with every value taken out (keys, their order, braces,
// commas and blanks) must be the same byte for byte, and every value the same, except the values
// of the keys in Varying() (times, host names, addresses, owners), which must both have that key's
// form. The temp folder of this test stands where the document has /tmp/oskel-formats.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux/upload_support.h"
#include "monitors/file/UFile.h"
#include "service/URestAPI.h"
#include "service/uploader.h"
#include "store/UDatabase.h"
#include "store/schema.h"
#include "support/test_support.h"
#include "unit/store_fixture.h"

namespace {

using namespace oskel::test;

const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";
const std::string kDoc = std::string(OSKEL_SOURCE_DIR) + "/docs/FORMATS.md";
// The folder the document's examples were made in.
constexpr char kDocDir[] = "/tmp/oskel-formats";

// ---- the document's blocks ------------------------------------------------------------------

// The fenced blocks with a name ("```json data-create-process" .. "```"), by name, without the
// last line break.
std::map<std::string, std::string> DocBlocks() {
  std::map<std::string, std::string> blocks;
  const std::vector<std::string> lines = SplitLines(ReadFile(kDoc));
  for (size_t i = 0; i < lines.size(); ++i) {
    static const std::regex kOpen("```[a-z]+ ([a-z0-9-]+)");
    std::smatch m;
    if (!std::regex_match(lines[i], m, kOpen)) continue;
    const std::string name = m[1];
    std::string text;
    for (++i; i < lines.size() && lines[i] != "```"; ++i) text += lines[i] + "\n";
    if (!text.empty()) text.pop_back();
    EXPECT_FALSE(blocks.count(name)) << "FORMATS.md names two blocks " << name;
    blocks[name] = text;
  }
  return blocks;
}

// ---- JSON by shape --------------------------------------------------------------------------

struct RLeaf {
  std::string path;  // "fields.pid", "[2].alert_info"
  std::string key;   // the member's key; "" in an array
  std::string raw;   // the value's text as written, quotes included
};
struct RShape {
  std::string skeleton;  // the text with each value replaced by "<>"
  std::vector<RLeaf> leaves;
  std::string error;  // "" when the text was read to its end
};

// Reads a JSON text written by the sensor (no validation beyond what the shape needs). Values at
// a path in `opaque` are taken whole, as one leaf.
class TShapeReader {
 public:
  TShapeReader(std::string_view text, const std::set<std::string>& opaque)
      : t_(text), opaque_(opaque) {}

  RShape Read() {
    Blanks();
    if (!Value("", "")) {
      if (shape_.error.empty())
        shape_.error = "cannot read the value at byte " + std::to_string(i_);
      return shape_;
    }
    Blanks();
    if (i_ != t_.size()) shape_.error = "text after the value at byte " + std::to_string(i_);
    return shape_;
  }

 private:
  bool At(char c) const { return i_ < t_.size() && t_[i_] == c; }
  void Blanks() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) {
      shape_.skeleton += t_[i_++];
    }
  }
  bool String(std::string* raw) {
    const size_t start = i_++;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    if (i_ >= t_.size()) return false;
    ++i_;
    *raw = std::string(t_.substr(start, i_ - start));
    return true;
  }
  // Moves past one whole value.
  bool Skip() {
    if (At('"')) {
      std::string ignored;
      return String(&ignored);
    }
    if (!At('{') && !At('[')) {
      const size_t start = i_;
      while (i_ < t_.size() &&
             std::string_view(",}] \n\r\t").find(t_[i_]) == std::string_view::npos) {
        ++i_;
      }
      return i_ > start;
    }
    int depth = 0;
    while (i_ < t_.size()) {
      if (At('"')) {
        std::string ignored;
        if (!String(&ignored)) return false;
        continue;
      }
      if (At('{') || At('[')) ++depth;
      if (At('}') || At(']')) --depth;
      ++i_;
      if (depth == 0) return true;
    }
    return false;
  }
  void Leaf(const std::string& path, const std::string& key, size_t start) {
    shape_.leaves.push_back({path, key, std::string(t_.substr(start, i_ - start))});
    shape_.skeleton += "<>";
  }
  bool Value(const std::string& path, const std::string& key) {
    if (i_ >= t_.size()) return false;
    const size_t start = i_;
    if (opaque_.count(path)) {
      if (!Skip()) return false;
      Leaf(path, key, start);
      return true;
    }
    if (At('{') || At('[')) return Container(path);
    if (At('"')) {
      std::string raw;
      if (!String(&raw)) return false;
      Leaf(path, key, start);
      return true;
    }
    while (i_ < t_.size() &&
           std::string_view(",}] \n\r\t").find(t_[i_]) == std::string_view::npos) {
      ++i_;
    }
    if (i_ == start) return false;
    Leaf(path, key, start);
    return true;
  }
  bool Container(const std::string& path) {
    const bool object = At('{');
    const char close = object ? '}' : ']';
    shape_.skeleton += t_[i_++];
    Blanks();
    if (At(close)) {
      shape_.skeleton += t_[i_++];
      return true;
    }
    for (int index = 0;; ++index) {
      std::string key, child = path + "[" + std::to_string(index) + "]";
      if (object) {
        if (!At('"') || !String(&key)) return false;
        shape_.skeleton += key;
        key = key.substr(1, key.size() - 2);
        child = path.empty() ? key : path + "." + key;
        Blanks();
        if (!At(':')) return false;
        shape_.skeleton += t_[i_++];
        Blanks();
      }
      if (!Value(child, key)) return false;
      Blanks();
      if (At(',')) {
        shape_.skeleton += t_[i_++];
        Blanks();
        continue;
      }
      if (!At(close)) return false;
      shape_.skeleton += t_[i_++];
      return true;
    }
  }

  std::string_view t_;
  const std::set<std::string>& opaque_;
  size_t i_ = 0;
  RShape shape_;
};

RShape ShapeOf(std::string_view text, const std::set<std::string>& opaque = {}) {
  return TShapeReader(text, opaque).Read();
}

const std::string kTimeForm = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// The values that differ from run to run and host to host: the form both must have.
const std::map<std::string, std::regex>& Varying() {
  static const std::map<std::string, std::regex> forms = [] {
    const std::regex time("\"" + kTimeForm + "\"");
    const std::regex any_text("\"[^\"]*\"");
    return std::map<std::string, std::regex>{
        {"alert_time", time},
        {"event_time", time},
        {"time_send", time},
        // The birth time in the locale's separators ("2026\/12\/14  03:20:25"), "" without one.
        {"creation_time", std::regex("\"([0-9]{4}[^0-9\"]{1,2}[0-9]{2}[^0-9\"]{1,2}[0-9]{2}  "
                                     "[0-9]{2}[^0-9\"][0-9]{2}[^0-9\"][0-9]{2})?\"")},
        {"mac", std::regex("\"([0-9A-F]{2}-){5}[0-9A-F]{2}\"")},
        {"ip", std::regex("\"[0-9]{1,3}(\\.[0-9]{1,3}){3}\"")},
        {"computer_name", any_text},
        {"fqdn", any_text},
        {"hostname", any_text},
        {"host_name", any_text},
        {"owner", any_text},
        {"group", any_text},
    };
  }();
  return forms;
}

// Where two skeletons first differ, with some text of each around it.
std::string FirstDifference(const std::string& doc, const std::string& real) {
  size_t at = 0;
  while (at < doc.size() && at < real.size() && doc[at] == real[at]) ++at;
  const size_t from = at > 40 ? at - 40 : 0;
  return "at byte " + std::to_string(at) + "\n  document: ..." + doc.substr(from, 100) +
         "\n  real:     ..." + real.substr(from, 100);
}

// The document's block `block` has the shape and values of `real` (kVarying aside).
void ExpectSameJson(const std::string& block, const std::string& doc, const std::string& real,
                    const std::set<std::string>& opaque = {}) {
  SCOPED_TRACE("FORMATS.md block " + block);
  const RShape d = ShapeOf(doc, opaque);
  const RShape r = ShapeOf(real, opaque);
  ASSERT_EQ(d.error, "") << "the block is not JSON as the sensor writes it:\n" << doc;
  ASSERT_EQ(r.error, "") << "the real text cannot be read:\n" << real;
  ASSERT_EQ(d.skeleton, r.skeleton)
      << "block " << block << ": keys, order or spacing differ from the real text "
      << FirstDifference(d.skeleton, r.skeleton) << "\nreal text:\n"
      << real;
  for (size_t i = 0; i < d.leaves.size(); ++i) {
    const RLeaf& dl = d.leaves[i];
    const RLeaf& rl = r.leaves[i];
    const auto form = Varying().find(dl.key);
    if (form != Varying().end() && !opaque.count(dl.path)) {
      EXPECT_TRUE(std::regex_match(dl.raw, form->second))
          << "block " << block << ": " << dl.path << " is not of its form: " << dl.raw;
      EXPECT_TRUE(std::regex_match(rl.raw, form->second))
          << "block " << block << ": the real " << rl.path
          << " is not of the documented form: " << rl.raw;
    } else if (!opaque.count(dl.path)) {
      EXPECT_EQ(dl.raw, rl.raw) << "block " << block << ": the value of " << dl.path << " differs";
    }
  }
}

// ---- what the programs write ----------------------------------------------------------------

// `text` with every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The test's folder written as the document's, in plain text and as JSON writes it ("\/").
std::string AsDocPaths(const std::string& text, const std::string& dir) {
  return ReplaceAll(ReplaceAll(text, ReplaceAll(dir, "/", "\\/"), ReplaceAll(kDocDir, "/", "\\/")),
                    dir, kDocDir);
}

// Runs `oskel <args>` to its end; its standard output (standard error goes to `err`).
std::string RunToEnd(const std::string& args, const std::string& out, const std::string& err) {
  const std::string cmd = kOskel + " " + args + " >" + out + " 2>" + err + " </dev/null";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << ReadFile(err);
  return ReadFile(out);
}

struct RRow {
  std::string name, data, time_sent, full_data;
};

std::vector<RRow> Rows(const std::string& db) {
  RawDb raw(db);
  const std::string sql = "SELECT name, data, time_sent, full_data FROM Logs ORDER BY rowid";
  std::vector<RRow> rows;
  const std::vector<std::string> names = raw.Column(sql, 0), data = raw.Column(sql, 1),
                                 sent = raw.Column(sql, 2), full = raw.Column(sql, 3);
  for (size_t i = 0; i < names.size(); ++i) rows.push_back({names[i], data[i], sent[i], full[i]});
  return rows;
}

// One store's way through the programs: init, replay of `script`, a run that uploads to a
// collector until the empty upload after the last batch, and status.
struct RStoreRun {
  std::string init_out, replay_out, status_out, log;
  std::vector<RRow> stored;                 // after the replay
  std::vector<RRow> after;                  // after the run
  std::vector<std::string> events, bodies;  // what the collector wrote
};

// The script of the document's examples: one event of each kind (registry: `registry_only`).
std::string Script(const std::string& dir, bool registry_only) {
  std::string s = "# the events of FORMATS.md\n";
  if (!registry_only) {
    s += "{\"event\": \"ProcessCreation\", \"ProcessId\": 4100000, \"ParentProcessId\": 4099999, "
         "\"ImageFileName\": \"/usr/bin/bash\", \"CommandLine\": \"bash\", \"UserId\": 0}\n"
         "{\"event\": \"ProcessCreation\", \"ProcessId\": 4100001, \"ParentProcessId\": 4100000, "
         "\"ImageFileName\": \"@DIR@/setup.sh\", \"CommandLine\": \"/bin/sh @DIR@/setup.sh "
         "--name=caf\\u00e9\\t\\u0001\", \"UserId\": 0}\n"
         "{\"event\": \"NotifyCreateFile\", \"FileName\": \"@DIR@/setup.sh\", "
         "\"OriginatorProcessId\": 4100000}\n"
         "{\"event\": \"NotifyWriteFile\", \"FileName\": \"@DIR@/setup.sh\", \"Position\": 0, "
         "\"OriginatorProcessId\": 4100000}\n"
         "{\"event\": \"NotifyDeleteFile\", \"FileName\": \"@DIR@/old.log\", "
         "\"OriginatorProcessId\": 4100001}\n"
         "{\"event\": \"ProcessTermination\", \"ProcessId\": 4100001}\n"
         "{\"event\": \"NotifyWriteFile\", \"FileName\": \"@DIR@/caf\xE9.txt\", \"Position\": 0, "
         "\"OriginatorProcessId\": 4100001}\n";
  }
  const std::string registry =
      ReadFile(std::string(OSKEL_SOURCE_DIR) + "/tests/data/registry/run_key.jsonl");
  for (const std::string& line : SplitLines(registry)) {
    if (!line.empty() && line[0] != '#') s += line + "\n";
  }
  return ReplaceAll(s, "@DIR@", dir);
}

void RunStore(const std::string& dir, bool registry_only, RStoreRun* out) {
  const std::string db = dir + "/data.db";
  out->init_out = RunToEnd("init --db " + db, dir + "/init.out", dir + "/init.err");
  {
    // The settings the script needs, whatever a new database's defaults are.
    RawDb raw(db);
    raw.Exec("UPDATE Config SET Filter=2 WHERE Object IN ('File','Process') AND Action<>'Read'");
  }
  WriteFile(dir + "/script.jsonl", Script(dir, registry_only));
  out->replay_out =
      RunToEnd("replay " + dir + "/script.jsonl --db " + db + " --log " + dir + "/replay-log.txt",
               dir + "/replay.out", dir + "/replay.err");
  out->stored = Rows(db);

  TCollectorProcess collector(dir, 0);
  ASSERT_NE(collector.port(), 0);
  WriteFile(dir + "/empty.jsonl", "# nothing: the monitors take events from scripts only\n");
  WriteFile(dir + "/oskel.conf", "replay = " + dir + "/empty.jsonl\n");
  {
    TChildProcess sensor({kOskel, "run", "--config", dir + "/oskel.conf", "--db", db, "--log",
                          dir + "/log.txt", "--collector", collector.url(), "--tick-ms", "100"},
                         dir + "/sensor.out");
    ASSERT_TRUE(sensor.started());
    // The upload after the one that sent everything logs the empty batch.
    EXPECT_TRUE(WaitFor(
        [&] {
          return collector.events().size() == out->stored.size() &&
                 ReadFile(dir + "/log.txt").find("\nparameter_event: ]\n") != std::string::npos &&
                 ReadFile(db + "-status").find("nothing to send") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << ReadFile(dir + "/sensor.out") << ReadFile(dir + "/log.txt").substr(0, 4000);
    EXPECT_EQ(sensor.Stop(), 0);
  }
  out->events = collector.events();
  out->bodies = collector.bodies();
  out->log = ReadFile(dir + "/log.txt");
  out->after = Rows(db);
  out->status_out = RunToEnd("status --db " + db, dir + "/status.out", dir + "/status.err");
}

class FormatsDoc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    small_dir_ = std::make_unique<TempDir>();
    WriteFile(dir_->File("setup.sh"), "#!/bin/sh\necho hello\n");
    chmod(dir_->File("setup.sh").c_str(), 0755);
    WriteFile(dir_->File("caf\xE9.txt"), "x");
    chmod(dir_->File("caf\xE9.txt").c_str(), 0644);
  }
  // The two runs (the whole script, and its registry events alone), both at once: each mostly
  // waits for its ticks.
  static void RunPrograms() {
    full_ = std::make_unique<RStoreRun>();
    small_ = std::make_unique<RStoreRun>();
    std::thread small([] { RunStore(small_dir_->path(), true, small_.get()); });
    RunStore(dir_->path(), false, full_.get());
    small.join();
  }
  static void TearDownTestSuite() {
    full_.reset();
    small_.reset();
    dir_.reset();
    small_dir_.reset();
  }
  void SetUp() override {
    ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
    ASSERT_EQ(access(kCollector.c_str(), X_OK), 0) << kCollector << " is not built";
    ASSERT_EQ(access(kDoc.c_str(), R_OK), 0) << kDoc;
    blocks_ = DocBlocks();
  }
  // The document's block `name`; a failure when there is none.
  std::string Block(const std::string& name) {
    auto it = blocks_.find(name);
    if (it == blocks_.end()) {
      ADD_FAILURE() << "FORMATS.md has no block " << name;
      return "";
    }
    return it->second;
  }
  static std::string Doc(const std::string& text) { return AsDocPaths(text, dir_->path()); }
  static std::string DocSmall(const std::string& text) {
    return AsDocPaths(text, small_dir_->path());
  }
  // The row of `rows` with this event name (the `nth` of them).
  static std::optional<RRow> Named(const std::vector<RRow>& rows, const std::string& name,
                                   int nth = 0) {
    for (const RRow& r : rows) {
      if (r.name == name && nth-- == 0) return r;
    }
    return std::nullopt;
  }

  // The checks of what the two runs wrote (one test runs them all: the runs take seconds).
  void CheckEventData();
  void CheckEventObjects();
  void CheckBatchAndUploadLog();
  void CheckPassLog();
  void CheckTableDefinitions();
  void CheckTimeSentAndFullData();
  void CheckCommandOutputs();
  static std::unique_ptr<TempDir> dir_, small_dir_;
  static std::unique_ptr<RStoreRun> full_, small_;
  std::map<std::string, std::string> blocks_;
};

std::unique_ptr<TempDir> FormatsDoc::dir_, FormatsDoc::small_dir_;
std::unique_ptr<RStoreRun> FormatsDoc::full_, FormatsDoc::small_;

TEST_F(FormatsDoc, WhatTheProgramsWriteMatchesTheDocument) {
  RunPrograms();
  CheckEventData();
  CheckEventObjects();
  CheckBatchAndUploadLog();
  CheckPassLog();
  CheckTableDefinitions();
  CheckTimeSentAndFullData();
  CheckCommandOutputs();
}

// Each event's data as its monitor stores it (envelope and fields), and as it is sent (file events
// with their detail record merged).
void FormatsDoc::CheckEventData() {
  struct Case {
    const char* block;
    const char* name;
    int nth;
    bool completed;  // after the run (file events: enriched)
  } cases[] = {
      {"data-create-process", "Create Process", 1, false},
      {"data-terminate-process", "Terminate Process", 0, false},
      {"data-create-file", "Create File", 0, false},
      {"data-write-file", "Write File", 0, false},
      {"data-write-file-not-utf8", "Write File", 1, false},
      {"data-delete-file", "Delete File", 0, false},
      {"data-create-registry", "Create Registry", 0, false},
      {"data-delete-registry", "Delete Registry", 0, false},
      {"data-edit-registry", "Edit Registry", 0, false},
      {"data-write-file-complete", "Write File", 0, true},
      {"data-write-file-not-utf8-complete", "Write File", 1, true},
      {"data-delete-file-complete", "Delete File", 0, true},
  };
  for (const Case& c : cases) {
    const std::optional<RRow> row =
        Named(c.completed ? full_->after : full_->stored, c.name, c.nth);
    ASSERT_TRUE(row) << "no stored " << c.name << " event for block " << c.block;
    ExpectSameJson(c.block, Block(c.block), Doc(row->data));
  }
}

// The detail record as the enrichment pass gets it from the file monitor.
TEST_F(FormatsDoc, DetailRecordsMatchTheDocument) {
  oskel::Status st;
  std::unique_ptr<TStoreConnection> conn =
      TStoreConnection::Open(dir_->File("detail.db"), TConfigDefaults::Linux, &st);
  ASSERT_TRUE(conn) << st.message();
  TDatabase db(*conn, std::make_shared<oskel::TManualClock>());
  TCBFile file(db);
  ExpectSameJson("detail-record", Block("detail-record"),
                 Doc(file.GetFullData(dir_->File("setup.sh"))));
  ExpectSameJson("detail-record-missing-file", Block("detail-record-missing-file"),
                 Doc(file.GetFullData(dir_->File("old.log"))));
}

// What the collector received: one event object per line, the alert_info the stored data.
void FormatsDoc::CheckEventObjects() {
  ASSERT_FALSE(full_->events.empty());
  const std::string doc = Block("event-object");
  ExpectSameJson("event-object", doc, Doc(full_->events.back()));
  // Every event object, whatever its kind, has the document's members in its order.
  for (const std::string& line : full_->events) {
    ExpectSameJson("event-object", doc, Doc(line), {"alert_info", "alert_type"});
  }
  // The bodies posted (one, unless the pass was late for the first upload) hold exactly the lines
  // of the collector's file, in order.
  std::string lines, elements;
  for (const std::string& line : full_->events) lines += line + ",";
  for (const std::string& body : full_->bodies) {
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.front(), '[');
    EXPECT_EQ(body.back(), ']');
    elements += body.substr(1, body.size() - 2) + ",";
  }
  EXPECT_EQ(elements, lines);
}

// The batch: "[", the event objects joined by "," with no blank, "]"; logged as posted, and the
// empty batch logged, never posted.
void FormatsDoc::CheckBatchAndUploadLog() {
  ASSERT_EQ(small_->bodies.size(), 1u) << "the registry run posts one batch";
  ExpectSameJson("batch", Block("batch"), DocSmall(small_->bodies[0]));

  // The log block's lines appear in the log in this order; a parameter_event line is compared as
  // the batch it holds.
  const std::vector<std::string> doc_lines = SplitLines(Block("log-upload"));
  const std::vector<std::string> log = SplitLines(DocSmall(small_->log));
  size_t at = 0;
  for (const std::string& want : doc_lines) {
    const bool batch = want.rfind("parameter_event: ", 0) == 0;
    bool found = false;
    for (; at < log.size() && !found; ++at) {
      if (!batch) {
        found = log[at] == want;
      } else if (log[at].rfind("parameter_event: ", 0) == 0) {
        found = (want == "parameter_event: ]") == (log[at] == "parameter_event: ]");
        if (found && want != "parameter_event: ]") {
          ExpectSameJson("log-upload", want.substr(17), log[at].substr(17));
          EXPECT_EQ(log[at].substr(17), DocSmall(small_->bodies[0]))
              << "the logged batch is not the posted body";
        }
      }
    }
    EXPECT_TRUE(found) << "block log-upload: no line \"" << want << "\" in order in the log:\n"
                       << DocSmall(small_->log);
  }
}

// The enrichment pass's lines.
void FormatsDoc::CheckPassLog() {
  const std::vector<std::string> log = SplitLines(Doc(full_->log));
  size_t at = 0;
  for (const std::string& want : SplitLines(Block("log-pass"))) {
    while (at < log.size() && log[at] != want) ++at;
    EXPECT_LT(at, log.size()) << "block log-pass: no line \"" << want << "\" in order in the log:\n"
                              << Doc(full_->log).substr(0, 3000);
  }
}

// The tables as SQLite keeps their definition.
void FormatsDoc::CheckTableDefinitions() {
  RawDb raw(dir_->File("data.db"));
  for (const char* table : {"Logs", "Config", "Meta"}) {
    std::string block = std::string("schema-") + table;
    for (char& c : block) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Block(block),
              raw.Text(std::string("SELECT sql FROM sqlite_master WHERE name='") + table + "'"))
        << "FORMATS.md block " << block;
  }
}

// Every (time_sent, full_data) pair a row takes: pending and complete after the replay, sent after
// the upload, set aside after a refusal (made here through the uploader with a collector that
// answers 400).
void FormatsDoc::CheckTimeSentAndFullData() {
  class TRefusing : public TRestAPI {
   public:
    TRestResult CallAPI(const std::string&, const std::string&, TRestMethod) override {
      return {false, 400, "the collector answered HTTP 400", ""};
    }
  };
  oskel::Status st;
  std::unique_ptr<TStoreConnection> conn =
      TStoreConnection::Open(dir_->File("refused.db"), TConfigDefaults::Linux, &st);
  ASSERT_TRUE(conn) << st.message();
  auto clock = std::make_shared<oskel::TManualClock>();
  TDatabase db(*conn, clock);
  ASSERT_TRUE(db.SaveLogs("Event", "Create Registry", "2026-12-14 03:20:01", "{}", "", "yes", 1));
  TRefusing rest;
  TUploader uploader(db, rest, *clock, TUploadOptions{});
  TComInfo host;
  EXPECT_EQ(uploader.Run(host, "http://127.0.0.1:1/api/events/add").refused, 1);
  db.Flush();
  std::vector<RRow> rows = full_->stored;
  rows.insert(rows.end(), full_->after.begin(), full_->after.end());
  for (const RRow& r : Rows(dir_->File("refused.db"))) rows.push_back(r);

  const std::regex time(kTimeForm);
  std::set<std::string> real;
  for (const RRow& r : rows) {
    real.insert("time_sent=\"" + std::regex_replace(r.time_sent, time, "<time>") +
                "\" full_data=\"" + r.full_data + "\"");
  }
  std::set<std::string> documented;
  static const std::regex kLine("(time_sent=\"[^\"]*\") +(full_data=\"[^\"]*\").*");
  for (const std::string& line : SplitLines(Block("logs-values"))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << "block logs-values: " << line;
    documented.insert(std::regex_replace(m[1].str(), time, "<time>") + " " + m[2].str());
  }
  EXPECT_EQ(documented, real) << "block logs-values";
}

// The Config rows of a new database (`oskel init` on Linux, the defaults code on Windows).
TEST_F(FormatsDoc, DefaultConfigMatchesTheDocument) {
  auto rows_of = [](const std::vector<TConfigRow>& rows) {
    std::vector<std::string> out;
    for (const TConfigRow& r : rows) {
      out.push_back(r.object + " " + r.action + " " + std::to_string(r.filter));
    }
    return out;
  };
  auto doc_rows = [](const std::string& block) {
    std::vector<std::string> out;
    static const std::regex kRow(" *([A-Za-z]+) +([A-Za-z]+) +([0-9]+) *");
    for (const std::string& line : SplitLines(block)) {
      std::smatch m;
      if (!std::regex_match(line, m, kRow)) {
        ADD_FAILURE() << "a Config block's line is not \"Object Action Filter\": " << line;
        continue;
      }
      out.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    return out;
  };
  std::vector<TConfigRow> linux_rows;
  {
    // A database just made by `oskel init`, untouched.
    TempDir fresh;
    RunToEnd("init --db " + fresh.File("data.db"), fresh.File("init.out"), fresh.File("init.err"));
    RawDb db(fresh.File("data.db"));
    const std::string sql = "SELECT Object, Action, Filter FROM Config ORDER BY rowid";
    const auto objects = db.Column(sql, 0), actions = db.Column(sql, 1),
               filters = db.Column(sql, 2);
    for (size_t i = 0; i < objects.size(); ++i) {
      linux_rows.push_back({objects[i], actions[i], std::stoi(filters[i])});
    }
  }
  struct Case {
    const char* block;
    std::vector<std::string> real;
  } cases[] = {
      {"config-linux", rows_of(linux_rows)},
      {"config-windows", rows_of(oskel::store::DefaultConfig(TConfigDefaults::Windows))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doc_rows(Block(c.block)), c.real) << "block " << c.block;
  }
}

// `oskel replay`, `oskel init` and `oskel status` as a user sees them; times and the version's
// commit by form.
void FormatsDoc::CheckCommandOutputs() {
  auto normal = [](const std::string& text) {
    static const std::regex time(kTimeForm);
    static const std::regex version("oskel [0-9]+\\.[0-9]+\\.[0-9]+( \\(commit [^)]*\\))?");
    return std::regex_replace(std::regex_replace(text, time, "<time>"), version, "oskel <version>");
  };
  struct Case {
    const char* block;
    std::string real;
  } cases[] = {
      {"init-output", Doc(full_->init_out)},
      {"replay-output", Doc(full_->replay_out)},
      {"status-output", Doc(full_->status_out)},
  };
  for (const Case& c : cases) {
    // The document's block may stop before the real text does (status: before the host's facts).
    const std::vector<std::string> doc = SplitLines(normal(Block(c.block)));
    const std::vector<std::string> real = SplitLines(normal(c.real));
    ASSERT_LE(doc.size(), real.size()) << "block " << c.block << "; real:\n" << c.real;
    for (size_t i = 0; i < doc.size(); ++i) {
      EXPECT_EQ(doc[i], real[i]) << "block " << c.block << ", line " << i + 1;
    }
  }
}

// The request libcurl makes for a post, as a server reads it.
TEST_F(FormatsDoc, HttpRequestMatchesTheDocument) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof a;
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // The document's batch as the body: the head is what this test looks at.
  const std::string body = Block("batch");
  ASSERT_FALSE(body.empty());
  std::string request;
  std::thread reader([&] {
    const int c = accept(server, nullptr, nullptr);
    char buf[65536];
    size_t want = std::string::npos;
    while (request.size() < want) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      const size_t head = request.find("\r\n\r\n");
      const size_t cl = request.find("Content-Length: ");
      if (head != std::string::npos && cl != std::string::npos && want == std::string::npos) {
        want = head + 4 + std::stoul(request.substr(cl + 16));
      }
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  });
  TRestAPI rest;
  const TRestResult r = rest.CallAPI("http://127.0.0.1:" + std::to_string(port) + "/api/events/add",
                                     body, TRestMethod::Post);
  reader.join();
  close(server);
  EXPECT_TRUE(r.ok) << r.error;
  // The document's request: its head, the port and length by form, then the body.
  const std::string doc = Block("http-request");
  const std::string real = ReplaceAll(request, "\r\n", "\n");
  const size_t doc_head = doc.find("\n\n"), real_head = real.find("\n\n");
  ASSERT_NE(doc_head, std::string::npos) << "block http-request has no blank line after its head";
  ASSERT_NE(real_head, std::string::npos);
  static const std::regex port_form("127\\.0\\.0\\.1:[0-9]+"), length_form("Length: [0-9]+");
  auto head = [&](const std::string& text, size_t end) {
    return std::regex_replace(std::regex_replace(text.substr(0, end), port_form, "127.0.0.1:PORT"),
                              length_form, "Length: N");
  };
  EXPECT_EQ(head(doc, doc_head), head(real, real_head)) << "block http-request";
  EXPECT_EQ(real.substr(real_head + 2), body) << "the body is not posted as it was given";
  ExpectSameJson("http-request", doc.substr(doc_head + 2), body);
}

}  // namespace
