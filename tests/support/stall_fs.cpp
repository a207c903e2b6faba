// A FUSE file system of one file, for the tests: "/prog" holds the bytes of a given file (a
// program to run from there). Every request that a thread of process HOLD_PID makes is held,
// unanswered, until this program ends: what a hostile user's file system can do to a reader it
// wants to stop. Nothing is cached by the kernel (entry, attribute and negative time-outs of 0),
// so every look at the file asks this program again.
//
//   oskel_test_fuse MOUNT_POINT CONTENT_FILE HOLD_PID
//
// Runs in the foreground until killed; the kernel aborts the requests it holds when it ends.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_content;
pid_t g_hold = 0;
constexpr const char* kName = "/prog";

// The process (thread group) of thread `tid`; 0 when it is gone.
pid_t ProcessOfThread(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  }
  return 0;
}

// Holds the calling request forever when it comes from the held process.
void HoldIfAsked() {
  const fuse_context* c = fuse_get_context();
  if (c == nullptr || g_hold == 0 || ProcessOfThread(c->pid) != g_hold) return;
  for (;;) ::pause();
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  HoldIfAsked();
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kName) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0755;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(g_content.size());
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  HoldIfAsked();
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  HoldIfAsked();
  if (std::strcmp(path, kName) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  HoldIfAsked();
  if (std::strcmp(path, kName) != 0) return -ENOENT;
  if (offset < 0 || static_cast<size_t>(offset) >= g_content.size()) return 0;
  const size_t n = std::min(size, g_content.size() - static_cast<size_t>(offset));
  std::memcpy(buf, g_content.data() + offset, n);
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MOUNT_POINT CONTENT_FILE HOLD_PID\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
    return 2;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  g_content = bytes.str();
  g_hold = static_cast<pid_t>(std::atol(argv[3]));

  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  // Foreground, many threads (a held request must not hold the others), open to every user.
  char fg[] = "-f", opt[] = "-o", others[] = "allow_other,default_permissions,max_threads=16";
  char* args[] = {argv[0], fg, opt, others, argv[1], nullptr};
  return fuse_main(5, args, &ops, nullptr);
}
