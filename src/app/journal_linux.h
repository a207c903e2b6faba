// The diagnostic log's copy for the systemd journal. Under systemd, stderr is a stream that
// journald reads: each line written there becomes one journal entry with the unit's name and
// the time it arrived, and a "<N>" prefix sets its priority (SyslogLevelPrefix, on by default).
#pragma once

#include <string>
#include <string_view>

namespace oskel::app {

// Lines longer than this go to the journal cut, with a note; the log file keeps them whole (an
// upload writes each batch as one line).
inline constexpr size_t kJournalLineMax = 8192;

// true when `fd` is the stream that systemd named in `journal_stream` (the JOURNAL_STREAM value,
// "<device>:<inode>"): a service's stderr under systemd, not a stream that a child inherited
// the variable with but was redirected away from.
bool StreamIsJournal(const char* journal_stream, int fd);

// The record for one log line: "<3>" for a line that reports an error ("error ...", "... err: ",
// "cannot ..."), "<6>" otherwise; control characters (line breaks among them) become blanks;
// cut at kJournalLineMax; "\n" ends it.
std::string JournalRecord(std::string_view line);

}  // namespace oskel::app
