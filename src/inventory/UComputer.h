// The host record and the host inventory: computer name, network identity towards the collector,
// machine facts gathered at start.
//
// Threads: mComputer is filled by getFullInfo on the thread that runs the start handler and later
// by getIpMac on the timer's thread; the record has no lock, so the caller runs them one after the
// other (the entry starts the timer after the start handler returns).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inventory/host_facts.h"

// The host record. The short fields (the first eighteen) keep at most 255 characters
// (inventory::ShortField); software, info and hot_fix have no limit.
struct TComInfo {
  std::string Computername, serialDisk, ID, osDisk, sizeOsDisk, realIP, realMAC, userName, verOS,
      verApp, fullAdapter, serialnumber, ram, cpu, id_miav, sub_client_id, free_drive, total_Ram;
  std::string software, info, hot_fix;
};

// The fallback MAC address: the last adapter that qualified in a getAdapter run (IP enabled, no
// link-local address, not "Virtual"). Starts empty; only ever replaced by another qualifying MAC.
extern std::string other_mac;

// The local IPv4 address used to reach the host of `aURL` (port 80 for scheme "http", 443 for
// any other scheme, unless the URL names one): the local end of a TCP connection opened with a
// 1000 ms time-out and closed unused; when that connection fails, the address the routing table
// picks for the host. "" for a malformed URL or port, or a host name that does not resolve.
std::string GetIp(const std::string& aURL);
std::string GetIp(const std::string& aURL, THostFacts& facts);

// The MAC address text ("00-1A-2B-3C-4D-5E") of the first adapter whose first address is exactly
// `IP`; "" when none matches or the adapters cannot be listed. Only first addresses count, and only
// adapters with a hardware address: an all-zero one (the loopback device's) is none.
std::string getmacfromip(const std::string& IP);
std::string getmacfromip(const std::string& IP, THostFacts& facts);

class TComputer {
 public:
  // `collector_url`: the upload URL; the identity probe goes to its host. `facts`: the host facts
  // source; nullptr means DefaultHostFacts().
  explicit TComputer(std::string collector_url, std::shared_ptr<THostFacts> facts = nullptr);

  // Fills the record once: Computername, osDisk, the identity (getIpMac), verOS, ram, cpu,
  // software, free_drive, total_Ram, hot_fix, in this order. Never throws; an error ends the pass
  // silently and the later fields stay as they were.
  void getFullInfo();

  // Fills fullAdapter (the adapter list joined by "; "), realIP (GetIp of the collector's base
  // address "http://<host>") and realMAC (getmacfromip of realIP, else other_mac). A missing or
  // empty adapter list, or any other error, ends it with one line "error get ipmac: <reason>";
  // the fields written before the error keep their new values. Never throws.
  void getIpMac();

  // The adapter list: "MAC,first address" per adapter that has a MAC address (not all zero) and an
  // address and whose description holds none of "Loopback", "WAN Miniport", "Async", "VPN",
  // "Kaspersky" (case-sensitive), at most one entry per MAC, in the platform's order. Updates
  // other_mac. std::nullopt when the platform cannot list its adapters.
  std::optional<std::vector<std::string>> getAdapter();

  // The computer's name; "" when it cannot be read.
  std::string getComname();
  // Operating system description; "Windows XP" when it cannot be produced.
  std::string getVerOS();
  // "23% memory in use {Total: 16.00Gb}"; "" when the memory status cannot be read.
  std::string getRam();
  // Total physical memory in gibibytes, two decimals, the locale's separators; "" on failure.
  std::string getTotalRam();
  // "Name: <processor>, CPU Speed is <n>MHz"; each part only when it is known.
  std::string getCpu();
  // JSON array of the installed programs' names.
  std::string getSoftware();
  // "free/total Gb" of `disk` ("C:" is the system disk); "" on failure.
  std::string getSizeDisk(const std::string& disk);
  // " ID1; ID2" of the installed updates; "" when none (always on Linux).
  std::string getHotFixID();
  // The volume serial number of `disk` as unsigned decimal text; "" on failure.
  std::string getserialDisk(const std::string& disk);
  // The account the calling thread runs as; "" on failure.
  std::string getCurrUserName();

  TComInfo mComInfo;

 private:
  std::string collector_url_;
  std::shared_ptr<THostFacts> facts_;
};

extern TComputer* mComputer;

// The host record as readable lines for `oskel status` (one "name  value" line per field that
// getFullInfo or getIpMac fills; the program list as a count).
std::string DescribeHost(const TComInfo& info);
