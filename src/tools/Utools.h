// Ttools: the stateless utility class shared by every subsystem: the diagnostic log and text
// helpers, process identity facts, file hashes and file signers. Every operation may be called
// from any thread at any time. Failures show in the result ("", "none", "No hash", 0, "Unknown");
// only GetPathFromPID (on Windows) and GetFileSHA1Hash throw (EToolsError), and SaveLog never does.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

class EToolsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Ttools {
 public:
  // --- diagnostic log and text helpers (tools/log.cpp, tools/text.cpp) ---

  // Appends Data and a line break to `filename` (starts the file afresh when `isrewrite`). Lines
  // from concurrent callers are never lost or interleaved; the file rotates at the size cap set
  // by ConfigureLog. Never throws.
  static void SaveLog(const std::string& filename, std::string_view Data, bool isrewrite) noexcept;
  // `str` without characters 0..31, '"' and '\'.
  static std::string stripSpecialChar(std::string_view str);
  // The part of `s` before the first occurrence of `ch`; "" when `ch` is empty or absent.
  static std::string CutStringByCharacter(std::string_view s, std::string_view ch);
  // The current path of a special folder (CSIDL number); "" on failure. Linux: 36 gives "/".
  static std::string GetSpecialFolderPath(int folder);
  // The account the calling thread runs as; "" on failure.
  static std::string GetCurrentUserName();
  // Writes Data as the whole new content of `filename`, each line ended by the platform's line
  // break. Throws EToolsError on failure.
  static void SaveToTextFile(const std::string& filename, std::string_view Data);

  // --- process identity (tools/identity_<os>.cpp) ---

  // Full path of the process's executable; "" when the process cannot be opened (it is gone).
  // Windows: throws EToolsError when it could be opened but the path cannot be read. Linux: ""
  // when the path cannot be read either (denied, or longer than the kernel names), never throws.
  static std::string GetPathFromPID(uint32_t PID);
  // Windows: a token handle opened for query (close it with CloseProcessUserToken). Linux: the
  // real uid. 0 on any failure.
  static uint32_t GetProcessUserToken(uint32_t ProcessID);
  static void CloseProcessUserToken(uint32_t token);
  // String SID of the process's user; "" on failure. Linux: "S-1-22-1-<uid>".
  static std::string GetProcessUserSID(uint32_t ProcessID);
  // String SID of a user id a process source captured; "" where the system has no such ids
  // (Windows). Linux: "S-1-22-1-<uid>".
  static std::string GetUserSIDFromUserId(uint32_t UserId);
  // "DOMAIN\account" of a string SID; "" on failure. Linux: "Unix User\name" / "Unix Group\name".
  static std::string GetUserNameFromSID(const std::string& SIDString);
  // "Untrusted", "Low", "Medium", "High", "System", "Unknown (n)" or "Unknown".
  static std::string GetProcessIntegrityLevel(int32_t ProcessID);
  static std::string GetLocalHostName();
  // The host's fully qualified name; "" when the resolver has none. Asked of the resolver at most
  // once a minute (tools/cached_text.cpp): events ask for it one by one.
  static std::string GetFullyQualifiedDomainName();

  // --- file hashes and signer (tools/hashes_<os>.cpp, tools/signer_<os>.cpp) ---

  // 32 upper-case hex digits; "No hash" on any failure.
  static std::string HashMD5(const std::string& filename);
  // 40 upper-case hex digits; "" when no file exists at the path; throws EToolsError when the file
  // exists but cannot be read.
  static std::string GetFileSHA1Hash(const std::string& filename);
  // 64 lower-case hex digits; "" on any failure.
  static std::string GetFileSHA256Hash(const std::string& filename);
  // The signer's simple display name; "none" when unsigned or on failure. Linux: always "none".
  static std::string GetFileSigner(const std::string& filename);
};

// The one instance, created by the service's start handler.
extern Ttools* mtools;
