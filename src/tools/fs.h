// File operations whose OS form matters: files the sensor creates are owner-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/status.h"

namespace oskel {

// Appends `bytes` to `path` (or replaces its content when `truncate`), creating the file
// owner-only when missing. One call is one write of the whole text.
Status AppendToFile(const std::string& path, std::string_view bytes, bool truncate);
// Creates `path` as an empty owner-only file when it does not exist; an existing file is untouched.
Status EnsureOwnerOnlyFile(const std::string& path);
// Creates the folder that holds `path` (and its parents) when missing.
Status EnsureParentDirectory(const std::string& path);
// Size of the file in bytes; 0 when it does not exist.
std::uint64_t FileSize(const std::string& path);
bool FileExists(const std::string& path);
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

}  // namespace oskel
