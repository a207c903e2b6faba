// The host record and the host inventory: computer name, network identity towards the collector,
// machine facts gathered at start.
#pragma once

#include <string>

// The host record. The short fields keep at most 255 characters (the setters of TComputer cut
// longer values); software, info and hot_fix have no limit.
struct TComInfo {
  std::string Computername, serialDisk, ID, osDisk, sizeOsDisk, realIP, realMAC, userName, verOS,
      verApp, fullAdapter, serialnumber, ram, cpu, id_miav, sub_client_id, free_drive, total_Ram;
  std::string software, info, hot_fix;
};

class TComputer {
 public:
  // `collector_url`: the upload URL; its host is the one the identity probe connects to.
  explicit TComputer(std::string collector_url);

  // Fills the whole record once (computer name, identity, machine facts). Never throws.
  void getFullInfo();
  // Fills fullAdapter, realIP and realMAC; logs "error get ipmac: ..." on failure.
  void getIpMac();
  std::string getComname();

  TComInfo mComInfo;

 private:
  std::string collector_url_;
};

extern TComputer* mComputer;
