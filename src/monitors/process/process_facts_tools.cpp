// The monitor's facts from Ttools, and the service's constructor that uses them. Kept apart from
// UProcess.cpp so that the monitor's logic links without the platform's tools.
#include "monitors/process/UProcess.h"
#include "monitors/process/process_facts.h"
#include "tools/Utools.h"
#include "tools/hashes.h"

namespace {

// Each answer is passed straight through to the Ttools operation of the same name; the object
// keeps no state of its own.
class TToolsProcessFacts final : public TProcessFacts {
 public:
  std::string GetPathFromPID(uint32_t pid) override { return Ttools::GetPathFromPID(pid); }
  RImageHashes HashImage(uint32_t pid, const std::string& path,
                        const oskel::RExecutedFile* file) override {
    // With the kit's captured file identity, only that file version is hashed; without one, the
    // path is hashed. Either way one FileDigests feeds all three texts, each in its own letter
    // case and failure value. SHA1Text throws for a file that exists but cannot be read, so this
    // call throws then too.
    const oskel::FileDigests d =
        file ? oskel::HashExecutedFile(pid, path, *file) : oskel::HashFileOnce(path);
    return RImageHashes{oskel::MD5Text(d), oskel::SHA1Text(d), oskel::SHA256Text(d)};
  }
  std::string GetFileSigner(const std::string& path) override {
    return Ttools::GetFileSigner(path);
  }
  std::string GetFullyQualifiedDomainName() override {
    return Ttools::GetFullyQualifiedDomainName();
  }
  std::string GetLocalHostName() override { return Ttools::GetLocalHostName(); }
  std::string GetProcessIntegrityLevel(int32_t pid) override {
    return Ttools::GetProcessIntegrityLevel(pid);
  }
  std::string GetProcessUserSID(uint32_t pid) override { return Ttools::GetProcessUserSID(pid); }
  std::string GetUserSIDFromUserId(uint32_t uid) override {
    return Ttools::GetUserSIDFromUserId(uid);
  }
  std::string GetUserNameFromSID(const std::string& sid) override {
    return Ttools::GetUserNameFromSID(sid);
  }
  // The token travels as a number; DescribeIdentity passes it back to CloseProcessUserToken once
  // the uid text is taken from it.
  uint32_t GetProcessUserToken(uint32_t pid) override { return Ttools::GetProcessUserToken(pid); }
  void CloseProcessUserToken(uint32_t token) override { Ttools::CloseProcessUserToken(token); }
};

}  // namespace

std::shared_ptr<TProcessFacts> ToolsProcessFacts() {
  return std::make_shared<TToolsProcessFacts>();
}

// Delegates to the two-argument constructor with a new set of Ttools facts from ToolsProcessFacts.
TProcess::TProcess(TDatabase& store) : TProcess(store, ToolsProcessFacts()) {}
