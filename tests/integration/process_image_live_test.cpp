// The image of a process's Create row is the file its exec ran, on each kernel source, whatever the
// process and the file do next: a second exec at once, the file deleted or replaced while it runs,
// a program run from a memfd, through the dynamic loader or from /dev/shm, a short program run by
// a name relative to its folder. Every Create row names the image that exec ran with that file's
// digests, or the "no file" values when it could no longer be read: never another file's. Also:
// the Terminate rows of those processes, and the parent's image of a process whose parent ended
// before the process was handled. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "integration/process_live_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using oskel::test::Field;
using oskel::test::FileDigest;
using oskel::test::kSources;
using oskel::test::RowsOf;
using oskel::test::RSource;
using oskel::test::TFields;

class ProcessImageLive : public oskel::test::ProcessSourcesLive {};

// One exec a case expects: the image path it ran (as /proc/PID/exe names it) and the SHA-256 of
// that file's bytes when it ran; `fallback`, the name the eBPF source gives an exec through a
// descriptor when the process is gone before the reader looks (the file's own name).
struct RExpectedExec {
  std::string image, sha256, fallback;
};

// One process a case started: its execs in order.
struct RStarted {
  pid_t pid = -1;
  std::vector<RExpectedExec> execs;
};

std::string Sha256(const std::string& path) { return FileDigest("SHA256", path, false); }

// A copy of `from` at `to`, executable.
void CopyProgram(const std::string& from, const std::string& to) {
  fs::copy_file(fs::canonical(from), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// Runs /bin/sleep from a memfd named `name` (memfd_create, then fexecve): the pid.
pid_t RunFromMemfd(const std::string& bytes, const char* name, const char* seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = memfd_create(name, 0);
    if (fd < 0) _exit(126);
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) _exit(126);
      at += static_cast<size_t>(n);
    }
    const char* argv[] = {"oskel-memfd-sleep", seconds, nullptr};
    fexecve(fd, const_cast<char**>(argv), environ);
    _exit(127);
  }
  return pid;
}

}  // namespace

TEST_F(ProcessImageLive, EveryCreateRowCarriesTheImageItsExecRanWithThatFilesDigests) {
  SKIP_WITHOUT_ROOT_FOR_SOURCES();
  oskel::test::TempDir dir;
  const std::string folder = fs::canonical(dir.path()).string();
  const std::string sleep_path = fs::canonical("/bin/sleep").string();
  const std::string sleep_sha = Sha256(sleep_path);
  const std::string sleep_bytes = oskel::test::ReadFile(sleep_path);
  const std::string sh_path = fs::canonical("/bin/sh").string();
  const std::string true_path = fs::canonical("/bin/true").string();
  const std::string true_sha = Sha256(true_path);
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const bool has_loader = fs::exists(loader);
  // /dev/shm may be mounted noexec (containers): that case is left out, saying so.
  const std::string shm_probe = "/dev/shm/oskel-image-test-" + std::to_string(getpid());
  bool shm_exec = false;
  if (fs::is_directory("/dev/shm")) {
    CopyProgram("/bin/true", shm_probe);
    pid_t p = oskel::test::Spawn({shm_probe});
    int status = 0;
    shm_exec = p > 0 && waitpid(p, &status, 0) == p && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
  }
  if (!shm_exec) std::printf("[          ] /dev/shm does not run programs here: case left out\n");
  if (!has_loader) std::printf("[          ] no %s: case left out\n", loader.c_str());

  int serial = 0;
  struct RCase {
    const char* what;
    bool available;
    std::function<RStarted()> run;
  } cases[] = {
      {"execs again at once (sh -c 'exec X')", true,
       [&] {
         const std::string x = folder + "/again-" + std::to_string(++serial);
         CopyProgram("/bin/true", x);
         RStarted s;
         s.pid = oskel::test::Spawn({"/bin/sh", "-c", "exec '" + x + "' again"});
         s.execs = {{sh_path, Sha256(sh_path)}, {x, true_sha}};
         return s;
       }},
      {"a short program run by a relative name (cd D; exec ./x)", true,
       [&] {
         const std::string name = "relative-" + std::to_string(++serial);
         CopyProgram("/bin/true", folder + "/" + name);
         RStarted s;
         s.pid = oskel::test::Spawn({"/bin/sh", "-c", "cd '" + folder + "' && exec ./" + name});
         s.execs = {{sh_path, Sha256(sh_path)}, {folder + "/" + name, true_sha}};
         return s;
       }},
      {"deleted while it runs", true,
       [&] {
         const std::string x = folder + "/deleted-" + std::to_string(++serial);
         CopyProgram("/bin/sleep", x);
         RStarted s;
         s.pid = oskel::test::Spawn({x, "0.1"});  // returns once the exec is done
         fs::remove(x);
         s.execs = {{x, sleep_sha}};
         return s;
       }},
      {"replaced while it runs (rename over it)", true,
       [&] {
         const std::string x = folder + "/replaced-" + std::to_string(++serial);
         CopyProgram("/bin/sleep", x);
         RStarted s;
         s.pid = oskel::test::Spawn({x, "0.1"});
         CopyProgram("/bin/true", x + ".new");
         fs::rename(x + ".new", x);
         s.execs = {{x, sleep_sha}};
         return s;
       }},
      {"a memfd program (memfd_create + fexecve)", true,
       [&] {
         RStarted s;
         s.pid = RunFromMemfd(sleep_bytes, "oskel-memfd", "0.3");
         s.execs = {{"/memfd:oskel-memfd (deleted)", sleep_sha, "memfd:oskel-memfd"}};
         return s;
       }},
      {"through the dynamic loader", has_loader,
       [&] {
         RStarted s;
         s.pid = oskel::test::Spawn({loader, true_path, "loaded"});
         const std::string real = fs::canonical(loader).string();
         s.execs = {{real, Sha256(real)}};
         return s;
       }},
      {"from /dev/shm", shm_exec,
       [&] {
         RStarted s;
         s.pid = oskel::test::Spawn({shm_probe, "shm"});
         s.execs = {{shm_probe, true_sha}};
         return s;
       }},
  };
  constexpr int kRounds = 17;  // 7 cases: 119 processes per source

  for (const RSource& source : kSources) {
    SCOPED_TRACE(source.name);
    StartOn(source);
    if (IsSkipped() || HasFatalFailure()) break;
    for (const RCase& c : cases) {
      if (!c.available) continue;
      SCOPED_TRACE(c.what);
      std::vector<RStarted> started;
      for (int i = 0; i < kRounds; ++i) {
        started.push_back(c.run());
        ASSERT_GT(started.back().pid, 0);
        oskel::test::Reap(started.back().pid);
      }
      std::map<pid_t, std::vector<TFields>> rows;
      oskel::test::WaitUntil(
          [&] {
            for (const RStarted& s : started) {
              if (rows[s.pid].size() < s.execs.size() + 1) rows[s.pid] = RowsOf(*store_, s.pid);
              if (rows[s.pid].size() < s.execs.size() + 1) return false;
            }
            return true;
          },
          60);
      int with_digests = 0, unreadable = 0, image_missed = 0, creates = 0, later_image = 0;
      for (const RStarted& s : started) {
        SCOPED_TRACE("pid " + std::to_string(s.pid));
        const std::vector<TFields>& r = rows[s.pid];
        ASSERT_EQ(r.size(), s.execs.size() + 1) << "a Create row per exec and a Terminate row";
        std::map<std::string, std::string> digests_of;  // every file this process ran
        for (const RExpectedExec& e : s.execs) {
          digests_of[e.image] = e.sha256;
          if (!e.fallback.empty()) digests_of[e.fallback] = e.sha256;
        }
        for (size_t i = 0; i < s.execs.size(); ++i) {
          const TFields& row = r[i];
          ASSERT_EQ(Field(row, "row"), "Create Process");
          ++creates;
          const std::string image = Field(row, "image_path");
          const std::string sha = Field(row, "sha256_hash");
          if (*source.choice == '\0') {
            EXPECT_TRUE(image == s.execs[i].image ||
                        (!s.execs[i].fallback.empty() && image == s.execs[i].fallback))
                << image << ": captured in the kernel at the exec";
          } else if (image.empty()) {
            ++image_missed;  // the proc connector read /proc too late, or could not tell
            EXPECT_EQ(sha, "");
            continue;
          } else {
            // /proc at the message: this exec's, or (where the source cannot tell) a later one's.
            EXPECT_TRUE(digests_of.count(image)) << image;
            later_image += image != s.execs[i].image;
          }
          // The digests are those of the file the image names when it ran, or none at all.
          if (sha.empty()) {
            ++unreadable;
            EXPECT_EQ(Field(row, "md5_hash"), "No hash");
            EXPECT_EQ(Field(row, "sha1_hash"), "");
          } else {
            ++with_digests;
            EXPECT_EQ(sha, digests_of[image]) << image << ": another file's digests";
          }
        }
        const TFields& end = r.back();
        EXPECT_EQ(Field(end, "row"), "Terminate Process");
        const std::string end_image = Field(end, "image_path");
        if (*source.choice == '\0') {
          const RExpectedExec& last = s.execs.back();
          EXPECT_TRUE(end_image == last.image ||
                      (!last.fallback.empty() && end_image == last.fallback))
              << end_image;
        }
        const std::string end_sha = Field(end, "sha256_hash");
        EXPECT_TRUE(end_sha.empty() || end_sha == digests_of[end_image])
            << end_image << ": another file's digests at the termination";
      }
      std::printf("[          ] %s, %s: %d Create rows, %d with the digests of the file that ran, "
                  "%d with the no-file values, %d without image, %d with a later exec's image\n",
                  source.name, c.what, creates, with_digests, unreadable, image_missed,
                  later_image);
    }
  }
  if (shm_exec || fs::exists(shm_probe)) fs::remove(shm_probe);
}

TEST_F(ProcessImageLive, TheParentImageOfAProcessWhoseParentEndedFirstIsTheParentsExec) {
  SKIP_WITHOUT_ROOT_FOR_SOURCES();
  oskel::test::TempDir dir;
  const std::string sh_path = fs::canonical("/bin/sh").string();
  constexpr int kChildren = 5;
  for (const RSource& source : kSources) {
    SCOPED_TRACE(source.name);
    StartOn(source);
    if (IsSkipped() || HasFatalFailure()) break;
    // The shell ends after 0.1 s; its subshell, forked before, runs the child 0.3 s later, when
    // the kit has handled and forgotten the shell's termination. The child (a sleep, so that the
    // proc connector finds it in /proc) is a file of its own per source.
    const std::string child = fs::canonical(dir.path()).string() + "/oskel orphan " +
                              (*source.choice ? "pc" : "bpf");
    CopyProgram("/bin/sleep", child);
    for (int i = 0; i < kChildren; ++i) {
      pid_t sh = oskel::test::Spawn(
          {"/bin/sh", "-c", "(sleep 0.3; exec '" + child + "' 0.2) & sleep 0.1"});
      ASSERT_GT(sh, 0);
      oskel::test::Reap(sh);
    }
    std::vector<TFields> orphans;
    oskel::test::WaitUntil(
        [&] {
          orphans.clear();
          for (const oskel::test::RStoredRow& r : store_->Rows()) {
            TFields f = oskel::test::FieldsOf(r.data);
            if (r.name == "Create Process" && Field(f, "image_path") == child) {
              orphans.push_back(std::move(f));
            }
          }
          return orphans.size() >= kChildren;
        },
        30);
    ASSERT_EQ(orphans.size(), static_cast<size_t>(kChildren));
    for (const TFields& f : orphans) {
      EXPECT_EQ(Field(f, "parent_image_path"), sh_path) << Field(f, "command_line");
      EXPECT_EQ(Field(f, "parent_exe"), fs::path(sh_path).filename().string());
    }
  }
}
