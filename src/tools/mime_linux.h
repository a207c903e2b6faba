// MIME types from libmagic. A libmagic handle is not safe for concurrent use: each thread opens its
// own once and keeps it for its life; all of them read one mapping of the compiled database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oskel {

// How many bytes of a file's start MimeOfContent wants: libmagic's answers from them equal its
// answers from the whole file for the files of a system (bench/mime_corpus_check.cpp).
inline constexpr size_t kMimeHeadBytes = 64 * 1024;

// libmagic's MIME type of the file at `path` (special files are named from stat, never opened; a
// regular file is opened as tools/content_file_linux.h says, so one on procfs or sysfs gets "");
// "" when libmagic has no answer or cannot be loaded.
std::string MimeOfPath(const std::string& path);

// The MIME type of a regular file of `size` bytes whose first bytes are `head` (up to
// kMimeHeadBytes), open read-only as `fd`: libmagic on `head`, except where libmagic needs the
// file itself (an ELF object: whether it is a PIE executable is read from its program headers
// through `fd`) or where it names the file from stat (empty: "inode/x-empty"). "" when libmagic
// has no answer.
std::string MimeOfContent(int fd, std::string_view head, uint64_t size);

}  // namespace oskel
