/*
 * Turns a FileDigests result into the text each of the three hash operations returns, and builds
 * the failure records for a file above the read cap or a read cut by a stop. MD5 falls back to "No
 * hash", SHA-1 throws on an unreadable file, and SHA-256 is passed through in lower case.
 */
#include "tools/hashes.h"

#include <cctype>

#include "tools/Utools.h"
#include "tools/file_reads.h"

namespace oskel {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string SizeText(uint64_t bytes) {
  // A whole number of MiB reads as MiB: 104857600 gives "100 MiB", 0 gives "0 MiB", and 1000 gives
  // "1000 bytes".
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

FileDigests FileDigests::TooLargeToHash(const std::string& path, const std::string& size) {
  return Failed(TState::TooLarge, path + " is " + size + ", above the cap of " +
                                      SizeText(FileReadCap()) +
                                      " read to hash a file (hash_max_mb)");
}

FileDigests FileDigests::Stopped(const std::string& path) {
  return Failed(TState::Unreadable, "cannot read " + path + ": the sensor is stopping");
}

std::string MD5Text(const FileDigests& d) {
  if (!d.ok()) return "No hash";
  std::string text = Upper(d.md5);
  // A Hashed result whose MD5 is not 32 digits long also reads "No hash".
  return text.size() == 32 ? text : "No hash";
}

std::string SHA1Text(const FileDigests& d) {
  switch (d.state) {
    case FileDigests::TState::Hashed:
      return Upper(d.sha1);
    case FileDigests::TState::Missing:
    case FileDigests::TState::TooLarge:
      return "";
    case FileDigests::TState::Unreadable:
      break;
  }
  // Only Unreadable gets here; an empty reason is replaced by a generic one.
  throw EToolsError(d.error.empty() ? "the file cannot be read" : d.error);
}

std::string SHA256Text(const FileDigests& d) { return d.ok() ? d.sha256 : ""; }

}  // namespace oskel
