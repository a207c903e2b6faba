// Helpers of the tests that run the process component on the real kernel sources.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linux/scoped_env.h"
#include "monitors/process/UProcess.h"
#include "unit/process_rows.h"

extern char** environ;

namespace oskel::test {

// Starts `args` (args[0] a path) without a shell; -1 when it cannot.
inline pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

inline void Reap(pid_t pid) { waitpid(pid, nullptr, 0); }

// Polls `done` until it holds or `seconds` pass; the last answer.
template <class F>
bool WaitUntil(F done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sets OSKEL_PROCESS_SOURCE (which source the kit's process component starts) for its lifetime:
// "proc-connector" forces the fallback, "" lets the kit pick.
class TProcessSourceChoice {
 public:
  explicit TProcessSourceChoice(const std::string& choice) : env_("OSKEL_PROCESS_SOURCE", choice) {}

 private:
  TScopedEnv env_;
};


#define SKIP_WITHOUT_ROOT_FOR_SOURCES()                                                                   \
  if (geteuid() != 0) {                                                                      \
    GTEST_SKIP() << "needs root: the eBPF programs and the proc connector need CAP_BPF and " \
                    "CAP_NET_ADMIN";                                                         \
  }

// The digest `algo` ("MD5", "SHA1", "SHA256") of the file at `path`, in hex of the case asked.
inline std::string FileDigest(const char* algo, const std::string& path, bool upper) {
  const std::string data = ReadFile(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_get_digestbyname(algo), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    hex += d[md[i] >> 4];
    hex += d[md[i] & 15];
  }
  return hex;
}

using TFields = std::vector<std::pair<std::string, std::string>>;

struct RSource {
  const char* choice;  // OSKEL_PROCESS_SOURCE
  const char* name;
  const char* description;  // how SourceDescription begins
};
// The fallback first: a machine where eBPF cannot run skips the rest of a test after it.
inline const RSource kSources[] = {{"proc-connector", "proc connector", "netlink proc connector"},
                                   {"", "eBPF", "eBPF"}};

// Whether the eBPF source must run here, given the description of the source the kit started:
// false, with the reason, where this build or kernel cannot have it.
inline bool BpfExpected(const std::string& description, std::string* why) {
  if (!std::filesystem::exists("/sys/kernel/btf/vmlinux")) {
    *why = "the kernel has no BTF (/sys/kernel/btf/vmlinux): the kit runs \"" + description + "\"";
    return false;
  }
  if (description.find("not in this build") != std::string::npos) {
    *why = "the kit runs \"" + description + "\"";
    return false;
  }
  return true;
}

// Every row of `pid` in the order stored, with its name as the member "row".
inline std::vector<TFields> RowsOf(TProcessStore& store, pid_t pid) {
  std::vector<TFields> out;
  for (const RStoredRow& r : store.Rows()) {
    TFields f = FieldsOf(r.data);
    if (Field(f, "pid") != std::to_string(pid)) continue;
    f.emplace_back("row", r.name);
    out.push_back(std::move(f));
  }
  return out;
}

class ProcessSourcesLive : public ::testing::Test {
 protected:
  // A started monitor recording both kinds for every process on the source `s` asks for, with a
  // fresh store. Skips the test where this machine cannot run the eBPF source; fails where `s` is
  // not running otherwise. Callers return when IsSkipped() or HasFatalFailure().
  void StartOn(const RSource& s) {
    monitor_.reset();
    store_ = std::make_unique<TProcessStore>();
    TProcessSourceChoice choice(s.choice);
    store_->SetProcessConfig(2, 2);
    monitor_ = std::make_unique<TProcess>(store_->db());
    monitor_->startfilter();
    ASSERT_TRUE(monitor_->cbfProcess->Active()) << s.name << ": the process source did not start";
    const std::string d = monitor_->cbfProcess->SourceDescription();
    std::string why;
    if (d.rfind(s.description, 0) != 0 && !BpfExpected(d, &why)) {
      GTEST_SKIP() << "eBPF source: " << why;
    }
    ASSERT_EQ(d.rfind(s.description, 0), 0u) << s.name << " source not in use: " << d;
  }
  void TearDown() override { monitor_.reset(); }

  std::unique_ptr<TProcessStore> store_;
  std::unique_ptr<TProcess> monitor_;
};

}  // namespace oskel::test
