// Decoding the eBPF process records as the kernel programs lay them out: what each kind becomes,
// the command line byte for byte, and records that claim more than they hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/linux/bpf/process_events.h"
#include "filter/linux/process_bpf.h"

namespace {

using namespace std::string_literals;

// Each callback appends a line to `seen` in call order; exec facts and own names are kept apart
// for field checks.
class TRecorder : public TBpfRecordHandler {
 public:
  void Forked(uint32_t parent, uint32_t parent_tid, uint32_t child, uint32_t uid) override {
    seen.push_back("fork " + std::to_string(parent) + "/" + std::to_string(parent_tid) + " -> " +
                   std::to_string(child) + " uid " + std::to_string(uid));
  }
  void Executed(RExecFacts f, std::string_view own_name) override {
    seen.push_back("exec " + std::to_string(f.ProcessId));
    facts.push_back(std::move(f));
    names.emplace_back(own_name);
  }
  void Exited(uint32_t pid, uint32_t uid) override {
    seen.push_back("exit " + std::to_string(pid) + " uid " + std::to_string(uid));
  }
  std::vector<std::string> seen;
  std::vector<RExecFacts> facts;
  std::vector<std::string> names;
};

// An exec record as the program sends it: cut after its arguments.
std::vector<char> ExecRecord(uint32_t pid, uint32_t parent, uint32_t uid, const std::string& path,
                             const std::string& args, bool cut = false) {
  // Zero-initialised, so the unused parts of name, path and args are zero bytes.
  oskel_bpf_exec r{};
  r.args_cut = cut;
  r.file_known = 1;
  r.file_inode = 4242;
  r.file_size = 35000;
  r.file_mtime_ns = 1700000000123456789;
  // For an empty path or one without '/', find_last_of gives npos, and npos + 1 wraps to 0, so the
  // name is the whole path.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  r.name_len = static_cast<unsigned>(name.size());
  std::memcpy(r.name, name.data(), name.size());
  r.head = {OSKEL_BPF_EXEC, pid, uid, 0};
  r.parent_pid = parent;
  r.path_len = static_cast<unsigned>(path.size());
  std::memcpy(r.path, path.data(), path.size());
  r.args_len = static_cast<unsigned>(args.size());
  std::memcpy(r.args, args.data(), args.size());
  const char* bytes = reinterpret_cast<const char*>(&r);
  // The record ends just after the used argument bytes (offsetof(args) + args.size()), so a
  // decoder may read arguments only within the size it is given.
  return std::vector<char>(bytes, bytes + offsetof(oskel_bpf_exec, args) + args.size());
}

}  // namespace

TEST(BpfProcessRecords, ForkExecAndExitBecomeTheKitsFacts) {
  TRecorder r;
  // Header pid 200 and uid 1000 are the child's; the trailing 100 and 101 are reported as parent
  // and parent thread.
  oskel_bpf_fork fork{{OSKEL_BPF_FORK, 200, 1000, 1000}, 100, 101};
  oskel_bpf_exit exit{{OSKEL_BPF_EXIT, 200, 65534, 65534}};
  EXPECT_TRUE(DecodeBpfProcessRecord(&fork, sizeof fork, r));
  std::vector<char> exec = ExecRecord(200, 100, 1000, "/bin/true", "true\0-x\0"s);
  EXPECT_TRUE(DecodeBpfProcessRecord(exec.data(), exec.size(), r));
  EXPECT_TRUE(DecodeBpfProcessRecord(&exit, sizeof exit, r));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"fork 100/101 -> 200 uid 1000", "exec 200",
                                              "exit 200 uid 65534"}));
  ASSERT_EQ(r.facts.size(), 1u);
  const RExecFacts& f = r.facts[0];
  EXPECT_TRUE(f.ParentKnown);
  EXPECT_EQ(f.ParentProcessId, 100u);
  EXPECT_TRUE(f.ImageKnown);
  EXPECT_EQ(f.ImageFileName, "/bin/true");
  // NUL-ended arguments are joined with spaces; the final NUL adds no empty argument.
  EXPECT_EQ(f.CommandLine, "true -x");
  EXPECT_TRUE(f.UserKnown);
  EXPECT_EQ(f.UserId, 1000u);
  EXPECT_TRUE(f.FileKnown);
  EXPECT_EQ(f.File, (oskel::RExecutedFile{4242, 35000, 1700000000123456789}));
  // The own name is the name field: "true", taken from "/bin/true".
  EXPECT_EQ(r.names, std::vector<std::string>{"true"});
}

TEST(BpfProcessRecords, CommandLinesByteForByte) {
  const std::string big(4096, 'A');
  struct Case {
    const char* what;
    std::string args;  // as the kernel holds them: each argument ended by NUL
    std::string command_line;
    bool cut = false;  // the program kept only the first OSKEL_BPF_ARGS_MAX bytes
  } cases[] = {
      {"quotes and spaces", "a\0say \"hi\" 'x'\0"s, "a 'say \"hi\" '\\''x'\\'''"},
      {"non-ASCII and a tab", "a\0\xC3\xA9t\xC3\xA9\t\xE2\x82\xAC\0"s,
       "a '\xC3\xA9t\xC3\xA9\t\xE2\x82\xAC'"},
      {"a 4 KiB argument", "a\0"s + big + "\0"s, "a " + big},
      {"empty arguments", "a\0\0\0"s, "a '' ''"},
      {"no arguments at all", "", ""},
      {"a rewritten list without its last NUL", "a\0b"s, "a b"},
      {"a list cut in its last argument", "a\0b c\0dd"s, "a 'b c' dd [cut at 8 bytes]", true},
  };
  // Arguments needing it are single-quoted in shell style, with a quote written as '\''. Plain
  // ones, even 4 KiB long, stay bare. Empty arguments become '', and a missing final NUL still
  // ends the last argument. The cut flag appends "[cut at N bytes]" with the args length, 8 here.
  for (const Case& c : cases) {
    TRecorder r;
    std::vector<char> rec = ExecRecord(7, 1, 0, "/usr/bin/a", c.args, c.cut);
    ASSERT_TRUE(DecodeBpfProcessRecord(rec.data(), rec.size(), r)) << c.what;
    ASSERT_EQ(r.facts.size(), 1u) << c.what;
    EXPECT_EQ(r.facts[0].CommandLine, c.command_line) << c.what;
  }
}

TEST(BpfProcessRecords, RecordsThatClaimMoreThanTheyHoldAreRefused) {
  TRecorder r;
  std::vector<char> exec = ExecRecord(7, 1, 0, "/usr/bin/a", "a\0b\0"s);
  // One byte short of what args_len claims is refused, and 10 bytes cannot hold the header.
  EXPECT_FALSE(DecodeBpfProcessRecord(exec.data(), exec.size() - 1, r)) << "arguments cut";
  EXPECT_FALSE(DecodeBpfProcessRecord(exec.data(), 10, r)) << "header cut";
  std::vector<char> bad_path = exec;
  // A path length equal to OSKEL_BPF_PATH_MAX is already refused.
  const unsigned too_long = OSKEL_BPF_PATH_MAX;
  std::memcpy(bad_path.data() + offsetof(oskel_bpf_exec, path_len), &too_long, sizeof too_long);
  EXPECT_FALSE(DecodeBpfProcessRecord(bad_path.data(), bad_path.size(), r)) << "path too long";
  oskel_bpf_fork fork{{OSKEL_BPF_FORK, 2, 0, 0}, 1, 1};
  EXPECT_FALSE(DecodeBpfProcessRecord(&fork, sizeof fork - 1, r)) << "fork cut";
  // Kind 99 is neither fork, exec nor exit.
  oskel_bpf_exit other{{99, 2, 0, 0}};
  EXPECT_FALSE(DecodeBpfProcessRecord(&other, sizeof other, r)) << "unknown kind";
  // No refused record reached the handler.
  EXPECT_TRUE(r.seen.empty());
  // An unreadable file name: the image is unknown, the rest is kept.
  std::vector<char> nameless = ExecRecord(8, 1, 0, "", "a\0"s);
  ASSERT_TRUE(DecodeBpfProcessRecord(nameless.data(), nameless.size(), r));
  EXPECT_FALSE(r.facts.back().ImageKnown);
  EXPECT_EQ(r.facts.back().CommandLine, "a");
}
