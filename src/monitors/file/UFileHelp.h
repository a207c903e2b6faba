// TFileHelp: six facts about one file, as text, for the file detail record. Every operation takes
// the file's full path, never throws (only running out of memory escapes) and shows a failure as
// its own result: "" for all but GetMimeType, which gives "Unknown MIME type". Stateless: any
// thread, any time.
//
// On Linux (UFileHelp_linux.cpp):
//   GetFileOwner       "Unix User\" + the owner's account name, from stat; "" when the owner has
//                      no account (a uid without a name) or the file is gone.
//   GetFileGroupOwner  "Unix Group\" + the group's name.
//   GetFilePermissions "regular", "read-only", " hidden" or "read-only hidden" (PermissionWords):
//                      read-only = no write bit for anyone, hidden = the name begins with ".".
//   GetMimeType        libmagic's MIME type of the content ("text/plain", "inode/directory",
//                      "inode/fifo" ...); special files are named, never opened.
//   getcreatetime      the birth time from statx, as local time "yyyy/mm/dd  hh:mm:ss" with the
//                      locale's date and time separators; "" where the file system keeps none.
//   GetFileOrganization "" (Linux files carry no version resource).
#pragma once

#include <string>
#include <string_view>

#include "tools/localtime.h"

class TFileHelp {
 public:
  static std::string GetFileOwner(const std::string& FileName);
  static std::string GetFileGroupOwner(const std::string& FileName);
  static std::string GetFilePermissions(const std::string& FileName);
  static std::string GetMimeType(const std::string& FileName);
  static std::string getcreatetime(const std::string& FileName);
  static std::string GetFileOrganization(const std::string& FileName);
};

// Never created: the operations are static.
extern TFileHelp* mFileHelp;

namespace oskel::file {

// The attribute words: "regular", "read-only", " hidden" (with its blank) or "read-only hidden".
std::string PermissionWords(bool read_only, bool hidden);

// A locale's date and time separators, one character each.
struct RTimeSeparators {
  char date = '/';
  char time = ':';
};
// The separators a locale's date and time formats use (strftime patterns such as "%d.%m.%Y" and
// "%H:%M:%S"): the first character other than a blank between the first two fields; '/' and ':'
// when a pattern shows none.
RTimeSeparators SeparatorsFromFormats(std::string_view date_format, std::string_view time_format);
// "yyyy/mm/dd  hh:mm:ss" (two blanks) with `sep` in place of '/' and ':'.
std::string FormatCreationTime(const oskel::LocalTm& t, RTimeSeparators sep);

}  // namespace oskel::file
