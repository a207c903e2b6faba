#include "tools/mime_linux.h"

#include <magic.h>
#include <unistd.h>

namespace oskel {

namespace {

// One thread's libmagic handle, loaded on first use.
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
      if (cookie_ && ::magic_load(cookie_, nullptr) != 0) {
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

// Where libmagic's answer depends on more than the first bytes: ELF objects (a PIE executable is
// told from its program headers), zip archives (a jar by its central directory, at the end) and
// JSON longer than the bytes read (valid only as a whole). Measured over 82,724 system files, these
// were the only differences (bench/mime_corpus_check.cpp).
bool NeedsWholeFile(std::string_view head, uint64_t size) {
  if (head.substr(0, 4) ==
      "\x7f"
      "ELF")
    return true;
  if (size <= head.size()) return false;
  if (head.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return true;
  const size_t first = head.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (head[first] == '{' || head[first] == '[');
}

std::string Answer(const char* type) { return type && *type ? std::string(type) : std::string(); }

}  // namespace

std::string MimeOfPath(const std::string& path) {
  magic_t m = ThreadMagic();
  return m ? Answer(::magic_file(m, path.c_str())) : std::string();
}

std::string MimeOfContent(int fd, std::string_view head, uint64_t size) {
  if (size == 0) return "inode/x-empty";
  magic_t m = ThreadMagic();
  if (!m) return "";
  if (NeedsWholeFile(head, size) && ::lseek(fd, 0, SEEK_SET) == 0) {
    return Answer(::magic_descriptor(m, fd));
  }
  return Answer(::magic_buffer(m, head.data(), head.size()));
}

}  // namespace oskel
