// How the file handlers read a path the kit delivers: its name and extension, and the tests that
// drop notifications about drive C and the "$" entries at a drive's root.
//
// Two path forms arrive: drive paths ("D:\tools\setup.exe", from a Windows kit) and Linux paths
// ("/home/a/setup.sh"). In a drive path '\', ':' and '/' separate; in a Linux path only '/' does,
// since '\' and ':' are ordinary characters of a Linux file name. A text of neither form is read
// with all three separators.
#pragma once

#include <string_view>

namespace oskel::file {

// The member of an event's fields that carries a file path that is not UTF-8 in full: the path
// with every byte of an invalid sequence and every '%' as "%XX" (json::PercentEscapeInvalidUtf8);
// "file_path" then holds U+FFFD for each invalid sequence. Absent for every other path.
inline constexpr char kEscapedPathField[] = "file_path_escaped";

// A drive letter, a colon and a backslash: "X:\...".
bool IsDrivePath(std::string_view path);

// The text after the path's last separator ("file_name").
std::string_view FileNameOf(std::string_view path);
// The file name's last dot and what follows it, ".exe"; empty when the name has no dot
// ("extention").
std::string_view ExtentionOf(std::string_view path);

// Drive paths only: the path contains "C:\" in any letter case.
bool MentionsDriveC(std::string_view path);
// Drive paths only: the entry at the drive's root begins with "$" ("D:\$RECYCLE.BIN\x").
bool IsDollarRootEntry(std::string_view path);

}  // namespace oskel::file
