// The facts the process monitor asks about a process, its image file and the host. The service
// takes them from the Ttools operations (ToolsProcessFacts); tests put their own in place, so the
// monitor's rules can be checked against every answer a platform may give.
//
// Every call may run on several threads at once. Each reports failure by the value its Ttools
// operation gives; GetPathFromPID and HashImage may throw, as GetPathFromPID and GetFileSHA1Hash
// do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The three hashes of one image file, from one read, in the Ttools operations' letter cases and
// failure values: md5 as HashMD5, sha1 as GetFileSHA1Hash, sha256 as GetFileSHA256Hash.
struct RImageHashes {
  std::string md5, sha1, sha256;
};

class TProcessFacts {
 public:
  virtual ~TProcessFacts() = default;
  virtual std::string GetPathFromPID(uint32_t pid) = 0;
  // Throws where GetFileSHA1Hash throws: the file exists but cannot be read.
  virtual RImageHashes HashImage(const std::string& path) = 0;
  virtual std::string GetFileSigner(const std::string& path) = 0;
  virtual std::string GetFullyQualifiedDomainName() = 0;
  virtual std::string GetLocalHostName() = 0;
  virtual std::string GetProcessIntegrityLevel(int32_t pid) = 0;
  virtual std::string GetProcessUserSID(uint32_t pid) = 0;
  // The SID of a user id the kit captured; "" where users have no such ids.
  virtual std::string GetUserSIDFromUserId(uint32_t uid) = 0;
  virtual std::string GetUserNameFromSID(const std::string& sid) = 0;
  virtual uint32_t GetProcessUserToken(uint32_t pid) = 0;
  virtual void CloseProcessUserToken(uint32_t token) = 0;
};

// The facts of this host, through Ttools (tools/Utools.h) and one read per image (tools/hashes.h).
std::shared_ptr<TProcessFacts> ToolsProcessFacts();
