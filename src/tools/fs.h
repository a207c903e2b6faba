// File operations whose OS form matters: files the sensor creates are owner-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/status.h"

namespace oskel {

// Appends `bytes` to `path` (or replaces its content when `truncate`), creating the file
// owner-only when missing. One call is one write of the whole text. A symbolic link is never
// followed and the open never waits (a FIFO in the file's place is refused, not waited on); a
// file that is not a regular file is refused before anything is truncated.
Status AppendToFile(const std::string& path, std::string_view bytes, bool truncate);
// Replaces the content of `path`, a file beside the store (status, journal): written to
// `path`.new, a name made afresh (whatever sat there is removed first, never followed), synced,
// then renamed over `path`. A reader sees the old content or the new one, never a part, even
// after a kill or a power cut; a link or FIFO planted at `path` is replaced, never written through.
Status ReplaceOwnFile(const std::string& path, std::string_view bytes);
// Reads `path`, a file the sensor wrote beside its store: opened without following a link and
// without waiting (a FIFO is refused), and only when it is a regular file of this account (or of
// root) of at most `max_bytes`; an error names what is wrong. A missing file is an error too.
Status ReadOwnFile(const std::string& path, std::string* content, std::uint64_t max_bytes);
// As ReadOwnFile, for a secret (the collector token, a TLS key): on POSIX also refused, with the
// mode in the error, when the group or other users have any permission on it. On Windows as
// ReadOwnFile (its access list is not examined).
Status ReadPrivateFile(const std::string& path, std::string* content, std::uint64_t max_bytes);
// As AppendToFile, for a file whose name others may have had a hand in (the log): a symbolic link
// is never followed and a file that is not a regular file of this account (or of root), or that
// has more than one name, is refused; nothing is written then. Truncation comes after the checks.
// On Windows a reparse point (link, junction) is refused.
Status AppendToOwnFile(const std::string& path, std::string_view bytes, bool truncate);
// Creates `path` as an empty owner-only file when it does not exist; an existing file is untouched.
Status EnsureOwnerOnlyFile(const std::string& path);
// Refuses `path` when it is a symbolic link, not a regular file, or (POSIX) owned by another
// account than this one or root. A missing file is fine.
Status CheckOwnFile(const std::string& path);
// Creates the folder that holds `path` (and its parents) when missing, owner-only whatever the
// umask (POSIX; on Windows a folder it creates gets an explicit, protected access list: SYSTEM
// and Administrators only). Then refuses a folder that other accounts can write (mode bits, or
// owned by another account; sticky or not: a sticky folder still lets them plant new names
// beside the store): one readable line naming the folder.
Status EnsureParentDirectory(const std::string& path);
// Gives the existing folder that holds `path` the access EnsureParentDirectory gives a folder it
// makes (Windows: the protected list, SYSTEM and Administrators; POSIX: mode 0700), also when
// someone else made it: the fallback folder under ProgramData, which an installer may have made
// with the list it inherits there.
Status ProtectParentDirectory(const std::string& path);

// One sensor per store: held by the process that runs the sensor on a store, for as long as the
// object lives (an advisory lock on `path`, the store's `<db>-lock`, which also holds that
// process's id). The lock goes with the process: a sensor killed leaves no stale lock behind.
class TStoreLock {
 public:
  // Takes the lock. When another process holds it: an error naming that process ("... in use by
  // process 1234"); `*lock` stays empty. The file is opened as ReadOwnFile opens one.
  static Status Acquire(const std::string& path, std::unique_ptr<TStoreLock>* lock);
  ~TStoreLock();
  TStoreLock(const TStoreLock&) = delete;
  TStoreLock& operator=(const TStoreLock&) = delete;

 private:
  explicit TStoreLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor (POSIX) or a HANDLE (Windows)
};

// Which file a path names: equal ids are the same file (device and inode; volume and file index
// on Windows).
struct RFileId {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const RFileId& o) const { return device == o.device && inode == o.inode; }
  bool operator!=(const RFileId& o) const { return !(*this == o); }
};
// false when `path` names nothing (or cannot be examined).
bool FileIdOf(const std::string& path, RFileId* id);
// Size of the file in bytes; 0 when it does not exist.
std::uint64_t FileSize(const std::string& path);
bool FileExists(const std::string& path);
// Whether `path` names a file whatever the current folder: "/..." on Linux; on Windows "C:\\...",
// a UNC path or one from the current drive's root.
bool IsAbsolutePath(const std::string& path);
// The whole content of `path`; an error when it cannot be read.
Status ReadWholeFile(const std::string& path, std::string* content);
// Forces what was written to `path` onto the disk (fdatasync / FlushFileBuffers).
Status SyncFile(const std::string& path);
// Removes `path`. A missing file is not an error.
Status RemoveFile(const std::string& path);
// Renames, replacing `to`. A missing `from` is not an error.
Status RenameFile(const std::string& from, const std::string& to);

// The platform's line break for text files the sensor writes.
std::string_view LineBreak();
// A UTF-8 text as the diagnostic log stores it: unchanged on Linux; on Windows in the system ANSI
// code page, where a character the code page cannot hold becomes its replacement character.
std::string LogText(std::string_view utf8);
// Whether LogText gives back its text unchanged (Linux), so a writer may skip the copy.
bool LogTextIsUtf8();

}  // namespace oskel
