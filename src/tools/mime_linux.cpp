#include "tools/mime_linux.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tools/content_file_linux.h"
#include "tools/mount_walk_linux.h"

namespace oskel {

namespace {

// libmagic's compiled databases on its search path, mapped once for the whole process. Every
// thread's handle reads them in place (magic_load_buffers): a handle that loads them itself maps
// its own copy, whose pages (8 MB, walked by each answer) count in the sensor's resident memory
// once per thread. A search path the mapping cannot serve alone (a text magic file with entries, a
// folder of them, a database of the other byte order) leaves each handle to load it as before.
class TMagicDatabases {
 public:
  static const TMagicDatabases& Get() {
    static const TMagicDatabases databases;
    return databases;
  }
  ~TMagicDatabases() {
    for (const RMapped& m : mapped_) ::munmap(m.data, m.size);
  }
  TMagicDatabases(const TMagicDatabases&) = delete;
  TMagicDatabases& operator=(const TMagicDatabases&) = delete;

  // Loads `cookie` from the shared mappings; false when they cannot serve it.
  bool LoadInto(magic_t cookie) const {
    if (!usable_ || mapped_.empty()) return false;
    std::vector<void*> buffers;
    std::vector<size_t> sizes;
    for (const RMapped& m : mapped_) {
      buffers.push_back(m.data);
      sizes.push_back(m.size);
    }
    return ::magic_load_buffers(cookie, buffers.data(), sizes.data(), buffers.size()) == 0;
  }

 private:
  static constexpr uint32_t kCompiledMagic = 0xF11E041C;  // a compiled database, this byte order

  struct RMapped {
    void* data;
    size_t size;
  };

  TMagicDatabases() {
    const char* path = ::magic_getpath(nullptr, 0);
    std::string rest = path ? path : "";
    while (usable_ && !rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string entry = rest.substr(0, colon);
      rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
      if (entry.empty()) continue;
      // As libmagic looks: the compiled NAME.mgc first, else NAME as text.
      const bool compiled_name =
          entry.size() > 4 && entry.compare(entry.size() - 4, 4, ".mgc") == 0;
      if (MapCompiled(compiled_name ? entry : entry + ".mgc")) continue;
      usable_ = usable_ && !compiled_name && TextWithoutEntries(entry);
    }
  }

  // Maps the database at `path`; false when there is none (usable_ cleared when it is of a kind
  // the mapping cannot serve).
  bool MapCompiled(const std::string& path) {
    procfs::TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint32_t head = 0;
    if (st.st_size < 8 || ::pread(fd.get(), &head, sizeof head, 0) != sizeof head ||
        head != kCompiledMagic) {
      usable_ = false;  // libmagic would swap its bytes in place, or refuse it
      return true;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) {
      usable_ = false;
      return true;
    }
    mapped_.push_back(RMapped{data, size});
    return true;
  }

  // Whether `path` adds nothing: missing, or a text file of comments and blank lines only.
  static bool TextWithoutEntries(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    if (!S_ISREG(st.st_mode)) return false;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t first = line.find_first_not_of(" \t\r");
      if (first != std::string::npos && line[first] != '#') return false;
    }
    return !in.bad();
  }

  bool usable_ = true;
  std::vector<RMapped> mapped_;
};

// One thread's libmagic handle (not safe for concurrent use), loaded on first use.
class TMagic {
 public:
  ~TMagic() {
    if (cookie_) ::magic_close(cookie_);
  }
  magic_t get() {
    if (!tried_) {
      tried_ = true;
      // MAGIC_SYMLINK: a path is described as what it names. Special files (FIFO, device,
      // socket) are named from stat and never opened, so a FIFO without a writer cannot block.
      cookie_ = ::magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR);
      if (cookie_ && !TMagicDatabases::Get().LoadInto(cookie_) &&
          ::magic_load(cookie_, nullptr) != 0) {
        ::magic_close(cookie_);
        cookie_ = nullptr;
      }
    }
    return cookie_;
  }

 private:
  bool tried_ = false;
  magic_t cookie_ = nullptr;
};

magic_t ThreadMagic() {
  thread_local TMagic magic;
  return magic.get();
}

bool IsElf(std::string_view head) {
  return head.substr(0, 4) ==
         "\x7f"
         "ELF";
}

// Where libmagic's answer depends on more than the first bytes: zip archives (a jar by its
// central directory, at the end) and JSON longer than the bytes read (valid only as a whole).
// With these read whole and ELF objects as below, the answers equal libmagic's for the whole
// file on all 82,775 files of a Debian 12 system checked (bench/mime_corpus_check.cpp).
bool NeedsWholeFile(std::string_view head, uint64_t size) {
  if (size <= head.size()) return false;
  if (head.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return true;
  const size_t first = head.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (head[first] == '{' || head[first] == '[');
}

std::string Answer(const char* type) { return type && *type ? std::string(type) : std::string(); }

// libmagic's answer for the open file `fd` (at its start), reading at most `bytes` of it.
std::string DescriptorAnswer(magic_t m, int fd, size_t bytes) {
  size_t usual = 0;
  if (::magic_getparam(m, MAGIC_PARAM_BYTES_MAX, &usual) != 0)
    return Answer(::magic_descriptor(m, fd));
  ::magic_setparam(m, MAGIC_PARAM_BYTES_MAX, &bytes);
  std::string answer = Answer(::magic_descriptor(m, fd));
  ::magic_setparam(m, MAGIC_PARAM_BYTES_MAX, &usual);
  return answer;
}

}  // namespace

std::string MimeOfPath(const std::string& path) {
  struct stat st {};
  // Walked from the mount the path lies on (tools/mount_walk_linux.h): a file system a user
  // mounted on the way is never asked, nor named by libmagic below.
  const int seen = StatOnItsMount(path, &st);
  if (seen != 0 && errno == EREMOTE) return "";
  if (seen != 0 || !S_ISREG(st.st_mode)) {
    // Named from stat by libmagic, never opened: a directory, a FIFO, a device, a socket.
    magic_t m = ThreadMagic();
    return m ? Answer(::magic_file(m, path.c_str())) : std::string();
  }
  // A regular file is opened under the rules of every content read, and told from its first bytes.
  procfs::TFd fd;
  if (!OpenContentFile(path, &fd, &st).ok()) return "";
  std::string head(kMimeHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return MimeOfContent(fd.get(), head, static_cast<uint64_t>(st.st_size));
}

std::string MimeOfContent(int fd, std::string_view head, uint64_t size) {
  if (size == 0) return "inode/x-empty";
  magic_t m = ThreadMagic();
  if (!m) return "";
  // An ELF object's type comes from its header, from the dynamic section libmagic reads itself
  // through the descriptor, and from the file's mode (a PIE executable is told from a shared
  // library by its execute bits): no byte past the head decides it, so libmagic reads no more.
  const bool elf = IsElf(head);
  if ((elf || NeedsWholeFile(head, size)) && ::lseek(fd, 0, SEEK_SET) == 0) {
    return elf ? DescriptorAnswer(m, fd, head.size()) : Answer(::magic_descriptor(m, fd));
  }
  return Answer(::magic_buffer(m, head.data(), head.size()));
}

}  // namespace oskel
