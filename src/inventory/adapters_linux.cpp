// The adapter list on Linux: getifaddrs for the addresses and flags, sysfs for the link-layer
// address and whether the device is virtual.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <cctype>
#include <memory>

#include "inventory/facts_linux.h"

namespace oskel::inventory {

namespace {

// Collects every getifaddrs entry that shares a name: flags are OR-ed together and addresses are
// kept by family.
struct RInterface {
  std::string name;
  unsigned flags = 0;
  std::vector<std::string> ipv4, ipv6;
};

// sysfs values end in a newline, so trailing whitespace is trimmed. An unreadable attribute gives
// "", which never matches the checks in MacAddress.
std::string SysfsText(const std::string& name, const char* attribute) {
  std::optional<std::string> text = ReadTextFile("/sys/class/net/" + name + "/" + attribute, 4096);
  if (!text) return "";
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) {
    text->pop_back();
  }
  return *text;
}

// Only a 6-byte address is a MAC address; tunnels and the like report other forms, or none.
std::optional<std::string> MacAddress(const std::string& name) {
  if (SysfsText(name, "addr_len") != "6") return std::nullopt;
  std::string mac = SysfsText(name, "address");
  // 17 characters are six two-digit hex pairs and five separators. Any other length is rejected.
  if (mac.size() != 17) return std::nullopt;
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return mac;
}

bool IsVirtualDevice(const std::string& name) {
  const std::string link = "/sys/class/net/" + name;
  // /sys/class/net/<name> is a symlink into the device tree, and realpath resolves it.
  // Software-only devices resolve under /devices/virtual/. The buffer realpath allocates is
  // released with free.
  std::unique_ptr<char, decltype(&free)> target(realpath(link.c_str(), nullptr), &free);
  return target && std::string(target.get()).find("/devices/virtual/") != std::string::npos;
}

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Every family other than AF_INET is read as IPv6. The only caller passes just AF_INET and
  // AF_INET6 entries.
  const void* addr =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (!inet_ntop(sa->sa_family, addr, buf, sizeof buf)) return "";
  return buf;
}

}  // namespace

bool ListAdapters(std::vector<RAdapter>* out) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  // getifaddrs lists every interface's link entry first, in index order: that order is kept.
  std::vector<RInterface> interfaces;
  // Linear search by name. The returned reference is used before the next call, because a later
  // push_back can reallocate the vector.
  auto find = [&](const std::string& name) -> RInterface& {
    for (RInterface& i : interfaces) {
      if (i.name == name) return i;
    }
    interfaces.push_back(RInterface{name, 0, {}, {}});
    return interfaces.back();
  };
  for (ifaddrs* a = list.get(); a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    RInterface& i = find(a->ifa_name);
    i.flags |= a->ifa_flags;
    // An entry without an address still registers its interface, so interfaces without IP
    // addresses are listed too.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::string text = AddressText(a->ifa_addr);
      if (!text.empty()) i.ipv4.push_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::string text = AddressText(a->ifa_addr);
      if (!text.empty()) i.ipv6.push_back(text);
    }
  }

  // out is cleared only after getifaddrs succeeds. On failure the caller's vector is left
  // untouched.
  out->clear();
  for (const RInterface& i : interfaces) {
    RAdapter a;
    a.Description = i.name;
    // A virtual loopback device, for example, gets the description "lo Virtual Loopback".
    if (IsVirtualDevice(i.name)) a.Description += " Virtual";
    if (i.flags & IFF_LOOPBACK) a.Description += " Loopback";
    a.MACAddress = MacAddress(i.name);
    a.IPAddress = i.ipv4;
    a.IPAddress.insert(a.IPAddress.end(), i.ipv6.begin(), i.ipv6.end());
    // An interface that is up but has only IPv6 addresses is not IPEnabled.
    a.IPEnabled = (i.flags & IFF_UP) && !i.ipv4.empty();
    out->push_back(std::move(a));
  }
  return true;
}

}  // namespace oskel::inventory
