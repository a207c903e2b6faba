// The network identity: the adapter list and its filters, the fallback MAC, the local address
// towards the collector and the MAC address that holds it.
#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "inventory/UComputer.h"
#include "inventory/facts_format.h"
#include "tools/log.h"

std::string other_mac;

namespace {

constexpr int kProbeTimeoutMs = 1000;

// Descriptions holding one of these (case-sensitive) are not network identities.
constexpr const char* kSkippedDescriptions[] = {"Loopback", "WAN Miniport", "Async", "VPN",
                                                "Kaspersky"};

struct RUrl {
  std::string scheme;
  std::string host_text;  // as written in the URL, brackets of an IPv6 literal included
  std::string host;
  int port = 0;
};

bool ValidScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// scheme "://" [userinfo "@"] host [":" port] [path]. std::nullopt when malformed.
std::optional<RUrl> ParseUrl(const std::string& url) {
  RUrl u;
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  u.scheme = url.substr(0, sep);
  if (!ValidScheme(u.scheme)) return std::nullopt;
  std::string authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);

  std::string port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host_text = authority.substr(0, close + 1);
    u.host = authority.substr(1, close - 1);
    const std::string tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      has_port = true;
      port_text = tail.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    u.host_text = authority.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    u.host = u.host_text;
  }
  if (u.host.empty()) return std::nullopt;

  u.port = u.scheme == "http" ? 80 : 443;
  if (has_port && !port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const int port = std::stoi(port_text);
    if (port < 1 || port > 65535) return std::nullopt;
    u.port = port;
  }
  return u;
}

// The MAC address text: every ':' of the platform's form becomes '-'.
std::string MacText(std::string mac) {
  std::replace(mac.begin(), mac.end(), ':', '-');
  return mac;
}

// An adapter's hardware address, when it has one: an all-zero address (the loopback device's) is
// none, as a Windows loopback adapter has none.
std::optional<std::string> HardwareMac(const RAdapter& a) {
  if (!a.MACAddress) return std::nullopt;
  const bool all_zero = std::all_of(a.MACAddress->begin(), a.MACAddress->end(),
                                    [](char c) { return c == '0' || c == ':' || c == '-'; });
  if (all_zero) return std::nullopt;
  return MacText(*a.MACAddress);
}

bool HasSkippedDescription(const std::string& description) {
  return std::any_of(std::begin(kSkippedDescriptions), std::end(kSkippedDescriptions),
                     [&](const char* word) { return description.find(word) != std::string::npos; });
}

// The identity probe goes to port 80 of the collector's host, whatever port the upload uses.
std::string CollectorBaseAddress(const std::string& collector_url) {
  std::optional<RUrl> u = ParseUrl(collector_url);
  return "http://" + (u ? u->host_text : std::string());
}

}  // namespace

std::string GetIp(const std::string& aURL) { return GetIp(aURL, *DefaultHostFacts()); }

std::string GetIp(const std::string& aURL, THostFacts& facts) {
  std::optional<RUrl> u = ParseUrl(aURL);
  if (!u) return "";
  std::string ip = facts.ProbeLocalAddress(u->host, u->port, kProbeTimeoutMs);
  // A collector that does not listen on the probed port (one that serves port 3000 alone) still
  // gets the address its traffic leaves from.
  if (ip.empty()) ip = facts.RoutedLocalAddress(u->host, u->port);
  return ip;
}

std::string getmacfromip(const std::string& IP) { return getmacfromip(IP, *DefaultHostFacts()); }

std::string getmacfromip(const std::string& IP, THostFacts& facts) {
  std::vector<RAdapter> adapters;
  if (!facts.Adapters(&adapters)) return "";
  for (const RAdapter& a : adapters) {
    std::optional<std::string> mac = HardwareMac(a);
    if (!mac || a.IPAddress.empty()) continue;
    if (a.IPAddress.front() == IP) return *mac;
  }
  return "";
}

std::optional<std::vector<std::string>> TComputer::getAdapter() {
  std::vector<RAdapter> adapters;
  if (!facts_->Adapters(&adapters)) return std::nullopt;
  std::vector<std::string> list;
  std::set<std::string> listed_macs;
  for (const RAdapter& a : adapters) {
    const std::optional<std::string> hardware = HardwareMac(a);
    if (!hardware || a.IPAddress.empty()) continue;
    if (HasSkippedDescription(a.Description)) continue;
    const std::string& mac = *hardware;
    const std::string& first_ip = a.IPAddress.front();
    if (listed_macs.insert(mac).second) list.push_back(mac + "," + first_ip);
    if (a.Description.find("Virtual") != std::string::npos) continue;
    if (a.IPEnabled && first_ip.find("169.254") == std::string::npos) other_mac = mac;
  }
  return list;
}

void TComputer::getIpMac() {
  using oskel::inventory::ShortField;
  try {
    std::optional<std::vector<std::string>> list = getAdapter();
    if (!list) throw std::runtime_error("the network adapters cannot be listed");
    if (list->empty()) throw std::runtime_error("no network adapter with a MAC address and an IP");
    std::string joined;
    for (const std::string& entry : *list) {
      if (!joined.empty()) joined += "; ";
      joined += entry;
    }
    mComInfo.fullAdapter = ShortField(joined);
    mComInfo.realIP = ShortField(GetIp(CollectorBaseAddress(collector_url_), *facts_));
    mComInfo.realMAC = ShortField(getmacfromip(mComInfo.realIP, *facts_));
    if (mComInfo.realMAC.empty()) mComInfo.realMAC = ShortField(other_mac);
  } catch (const std::exception& e) {
    oskel::Log(std::string("error get ipmac: ") + e.what());
  }
}
