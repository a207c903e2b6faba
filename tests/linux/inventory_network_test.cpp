// The Linux adapters and address probes against this machine's interfaces. Every connection goes
// to 127.0.0.1 only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include "inventory/UComputer.h"
#include "inventory/facts_linux.h"
#include "support/test_support.h"
#include "tools/log.h"

namespace {

using namespace oskel::inventory;

// A listening TCP socket on 127.0.0.1 and a free port (bound, then closed: nothing listens).
class TLoopbackPorts {
 public:
  // The listener is bound to a kernel-chosen loopback port and listens with a backlog of 4. The
  // spare socket only obtains another port from the kernel and is closed, so connecting to that
  // port is refused.
  TLoopbackPorts() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    listening_port_ = Bind(listener_);
    listen(listener_, 4);
    int spare = socket(AF_INET, SOCK_STREAM, 0);
    closed_port_ = Bind(spare);
    close(spare);
  }
  ~TLoopbackPorts() { close(listener_); }
  int listening_port() const { return listening_port_; }
  int closed_port() const { return closed_port_; }

 private:
  // The zero-initialised port asks the kernel to choose one, and getsockname reads back the
  // choice. Returns 0 when bind fails, which the probe test asserts against.
  static int Bind(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int listener_ = -1;
  int listening_port_ = 0;
  int closed_port_ = 0;
};

std::string SysfsLine(const std::string& path) {
  std::string text = oskel::test::ReadFile(path);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

TEST(LinuxAdapters, EveryInterfaceOfSysfsIsListedAsTheKernelDescribesIt) {
  std::vector<RAdapter> adapters;
  ASSERT_TRUE(ListAdapters(&adapters));
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    // An adapter belongs to the interface whose name is its Description up to the first space.
    auto it = std::find_if(adapters.begin(), adapters.end(), [&](const RAdapter& a) {
      return a.Description.substr(0, a.Description.find(' ')) == name;
    });
    ASSERT_NE(it, adapters.end());
    // An interface counts as virtual when its resolved sysfs path lies under /devices/virtual/.
    const bool is_virtual =
        std::filesystem::canonical(entry.path()).string().find("/devices/virtual/") !=
        std::string::npos;
    EXPECT_EQ(it->Description.find(" Virtual") != std::string::npos, is_virtual);
    const std::string dir = entry.path().string() + "/";
    // An addr_len of 6 marks a six-byte hardware address. The sysfs text is lower-case and
    // colon-separated; only its case is changed before comparing. Interfaces with other address
    // lengths must have no MACAddress.
    if (SysfsLine(dir + "addr_len") == "6") {
      std::string mac = SysfsLine(dir + "address");
      std::transform(mac.begin(), mac.end(), mac.begin(), ::toupper);
      EXPECT_EQ(it->MACAddress, mac);
    } else {
      EXPECT_FALSE(it->MACAddress.has_value());
    }
    // IPv4 addresses come first.
    bool seen_v6 = false;
    // An address is IPv6 if it contains ':'. Once one is seen, an IPv4 address must not follow.
    for (const std::string& ip : it->IPAddress) {
      const bool v6 = ip.find(':') != std::string::npos;
      EXPECT_FALSE(seen_v6 && !v6) << ip << " after an IPv6 address";
      seen_v6 = seen_v6 || v6;
    }
  }
}

TEST(LinuxAdapters, LoopbackIsDescribedSoAndLeftOutOfTheList) {
  std::vector<RAdapter> adapters;
  ASSERT_TRUE(ListAdapters(&adapters));
  auto lo = std::find_if(adapters.begin(), adapters.end(),
                         [](const RAdapter& a) { return a.Description.rfind("lo ", 0) == 0; });
  ASSERT_NE(lo, adapters.end());
  EXPECT_NE(lo->Description.find("Loopback"), std::string::npos);
  ASSERT_FALSE(lo->IPAddress.empty());
  EXPECT_EQ(lo->IPAddress.front(), "127.0.0.1");
  EXPECT_TRUE(lo->IPEnabled);

  TComputer computer("http://127.0.0.1:3000/api/events/add", PlatformHostFacts());
  std::optional<std::vector<std::string>> list = computer.getAdapter();
  ASSERT_TRUE(list.has_value());
  for (const std::string& entry : *list) {
    EXPECT_EQ(entry.find(",127.0.0.1"), std::string::npos) << entry;
    EXPECT_TRUE(std::regex_match(entry, std::regex(R"(([0-9A-F]{2}-){5}[0-9A-F]{2},.+)"))) << entry;
  }
}

TEST(LinuxProbe, LocalAddressOfATcpConnectionOrOfTheRoute) {
  TLoopbackPorts ports;
  ASSERT_NE(ports.listening_port(), 0);
  EXPECT_EQ(TcpProbeLocalAddress("127.0.0.1", ports.listening_port(), 1000), "127.0.0.1");
  // The name "localhost" is resolved before connecting.
  EXPECT_EQ(TcpProbeLocalAddress("localhost", ports.listening_port(), 1000), "127.0.0.1");
  EXPECT_EQ(TcpProbeLocalAddress("127.0.0.1", ports.closed_port(), 1000), "") << "refused";
  // A UDP connect sends nothing, so even the closed port yields the routed local address.
  EXPECT_EQ(UdpRouteLocalAddress("127.0.0.1", ports.closed_port()), "127.0.0.1");

  const std::string closed = "http://127.0.0.1:" + std::to_string(ports.closed_port()) + "/";
  // Against a refused port, GetIp still returns the routed address.
  EXPECT_EQ(GetIp(closed, *PlatformHostFacts()), "127.0.0.1") << "the routed address";
}

TEST(LinuxProbe, IdentityTowardsALoopbackCollector) {
  oskel::test::TempDir dir;
  oskel::ConfigureLog({dir.File("log.txt"), 0, 0});
  TComputer computer("http://127.0.0.1:3000/api/events/add", PlatformHostFacts());
  computer.getIpMac();
  oskel::ConfigureLog({});
  const std::string log = oskel::test::ReadFile(dir.File("log.txt"));
  // With no adapter but lo, the log must begin with this error prefix and the remaining checks do
  // not apply.
  if (computer.mComInfo.fullAdapter.empty()) {
    // A machine with loopback alone has no identity at all.
    EXPECT_EQ(log.rfind("error get ipmac: ", 0), 0u) << log;
    return;
  }
  // Otherwise nothing may be logged.
  EXPECT_EQ(log, "");
  // Port 80 of 127.0.0.1 may or may not answer: either way the address is the loopback one.
  // lo's all-zero address is no MAC: the fallback stands in for it.
  EXPECT_EQ(computer.mComInfo.realIP, "127.0.0.1");
  EXPECT_EQ(getmacfromip("127.0.0.1", *PlatformHostFacts()), "");
  EXPECT_EQ(computer.mComInfo.realMAC, other_mac);
  EXPECT_NE(computer.mComInfo.realMAC, "00-00-00-00-00-00");
}

}  // namespace
