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

#include "tools/executed_file.h"

// The three hashes of one image file, from one read, in the Ttools operations' letter cases and
// failure values: md5 as HashMD5, sha1 as GetFileSHA1Hash, sha256 as GetFileSHA256Hash.
struct RImageHashes {
  std::string md5, sha1, sha256;
};

class TProcessFacts {
 public:
  virtual ~TProcessFacts() = default;
  virtual std::string GetPathFromPID(uint32_t pid) = 0;
  // The hashes of the image file process `pid` started, named `path`. `file`: the identity the
  // kit captured of the file its exec ran (null when none): then only that file version is
  // hashed, through the path or through the process (tools/hashes.h, HashExecutedFile), and the
  // "no file" values stand for one that neither reaches any more. Throws where GetFileSHA1Hash
  // throws: the file exists but cannot be read.
  virtual RImageHashes HashImage(uint32_t pid, const std::string& path,
                                 const oskel::RExecutedFile* file) = 0;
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
