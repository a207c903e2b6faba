// File digests from one read: MD5, SHA-1 and SHA-256 of a file's whole content are computed from
// a single pass over the file, so a caller that needs all three reads the file once (and the three
// describe the same content even when the file changes meanwhile).
//
// The Ttools operations HashMD5, GetFileSHA1Hash and GetFileSHA256Hash are HashFileOnce followed
// by MD5Text, SHA1Text and SHA256Text; callers that want all three call those directly.
#pragma once

#include <cstdint>
#include <string>

#include "tools/executed_file.h"

namespace oskel {

struct FileDigests {
  enum class TState {
    Hashed,      // the three digests below are set
    Missing,     // nothing at the path, or a directory: "no file exists there"
    Unreadable,  // something is there but could not be opened or read: a FIFO, a device, a
                 // socket, a file of a kernel file system (/proc, /sys...), no permission, a read
                 // error, or a read ended by a stop (tools/file_reads.h)
    TooLarge,    // a regular file larger than FileReadCap(): not read, so not hashed
  };
  TState state = TState::Missing;
  // Lower-case hexadecimal, two digits per byte; set only when Hashed.
  std::string md5, sha1, sha256;
  // Why the file was not hashed: one readable line naming the path (for TooLarge, its size and
  // the cap); "" when Hashed.
  std::string error;

  bool ok() const { return state == TState::Hashed; }
  static FileDigests Failed(TState state, std::string why) {
    FileDigests d;
    d.state = state;
    d.error = std::move(why);
    return d;
  }
  // What a read ended by the limits of tools/file_reads.h gives: a file above the cap (`size`
  // says how large), a read cut by a stop.
  static FileDigests TooLargeToHash(const std::string& path, const std::string& size);
  static FileDigests Stopped(const std::string& path);
};

// "N MiB" for a whole number of MiB, else "N bytes".
std::string SizeText(uint64_t bytes);

// Reads `path` once and computes the three digests. Never throws. Never blocks: only a regular file
// is opened for reading (non-blocking, after a check of what the path names), so a FIFO, a device
// or a directory gives an answer at once. On Linux the file must also lie on a file system that
// stores files (never procfs, sysfs and the like, whose "files" are endless or have side effects),
// and a symbolic link is described as its target under the same checks. At most FileReadCap()
// bytes are read, and a stop (StopFileReads) ends the read before its next chunk. Other processes
// may read and write the file meanwhile (Linux has no share modes); the digests describe the
// bytes this read saw.
FileDigests HashFileOnce(const std::string& path);

// A file's digests and, where the platform tells types by content (Linux: libmagic), its MIME
// type, from the same read.
struct FileContent {
  FileDigests digests;
  std::string mime;  // "" where the platform has none, or when the file could not be read
};

// HashFileOnce and the MIME type of the bytes read. On Linux both are remembered per file version
// (tools/file_version_cache.h) and a file not changed since is not read again; HashFileOnce
// answers from the same memory.
FileContent DescribeFileContent(const std::string& path);

// The digests of the file that process `pid` started with an exec, identified by the system at the
// exec as `file` and named `path`: read through `path` when it still reaches that file version,
// else (Linux) through the process while it still runs it (/proc/PID/exe reaches a deleted file or
// a memfd too); otherwise Missing, with the reason: never the digests of another file or version.
// Where the platform captures no identity (Windows), HashFileOnce(path).
FileDigests HashExecutedFile(uint32_t pid, const std::string& path, const RExecutedFile& file);

// The texts of the three Ttools operations from one reading.
// 32 upper-case hex digits; "No hash" unless Hashed.
std::string MD5Text(const FileDigests& d);
// 40 upper-case hex digits; "" when Missing or TooLarge (the record of a huge file is still
// built, without digests); throws EToolsError (with d.error) when Unreadable.
std::string SHA1Text(const FileDigests& d);
// 64 lower-case hex digits; "" unless Hashed.
std::string SHA256Text(const FileDigests& d);

}  // namespace oskel
