/*
 * Turns the diagnostic log's lines into journald records and writes them to stderr only when
 * stderr is the journal's stream. StreamIsJournal matches the JOURNAL_STREAM device and inode
 * against the descriptor, JournalRecord builds the prefixed, cleaned and cut record, and
 * JournalEcho returns a writer using both, or an empty function otherwise.
 */
#include "app/journal_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/platform.h"

namespace oskel::app {

bool StreamIsJournal(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char extra = 0;
  // Only a return of 2 passes: "5:7x" also fills `extra` and returns 3, so trailing text is
  // refused.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string JournalRecord(std::string_view line) {
  const bool error = line.rfind("error", 0) == 0 || line.rfind("cannot ", 0) == 0 ||
                     line.find(" err: ") != std::string_view::npos;
  std::string record = error ? "<3>" : "<6>";
  // Example: a 10000-byte line keeps 8192 bytes and notes 1808 more.
  const size_t keep = line.size() > kJournalLineMax ? kJournalLineMax : line.size();
  for (size_t i = 0; i < keep; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    record += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  if (keep < line.size()) {
    record += " ... (" + std::to_string(line.size() - keep) + " more bytes in the log file)";
  }
  return record + "\n";
}

std::function<void(std::string_view)> JournalEcho() {
  if (!StreamIsJournal(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) return {};
  return [](std::string_view line) {
    const std::string record = JournalRecord(line);
    // One write per record: journald reads a line per entry, and the log's lock orders them.
    size_t done = 0;
    while (done < record.size()) {
      const ssize_t n = ::write(STDERR_FILENO, record.data() + done, record.size() - done);
      if (n <= 0) return;  // the journal went away: the log file still has the line
      done += static_cast<size_t>(n);
    }
  };
}

}  // namespace oskel::app
