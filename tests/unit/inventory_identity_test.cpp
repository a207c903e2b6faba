// The network identity: adapter list, filters, fallback MAC, GetIp, getmacfromip, getIpMac.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "inventory/UComputer.h"
#include "support/test_support.h"
#include "tools/log.h"
#include "unit/inventory_fake_facts.h"

namespace {

using oskel::test::Adapter;
using oskel::test::TFakeHostFacts;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other_mac.clear();
    oskel::ConfigureLog({dir_.File("log.txt"), 0, 0});
  }
  void TearDown() override {
    oskel::ConfigureLog({});
    other_mac.clear();
  }
  std::string Log() { return oskel::test::ReadFile(dir_.File("log.txt")); }
  TComputer Computer(const std::string& url = "http://collector.test:3000/api/events/add") {
    return TComputer(url, facts_);
  }

  oskel::test::TempDir dir_;
  std::shared_ptr<TFakeHostFacts> facts_ = std::make_shared<TFakeHostFacts>();
};

TEST_F(IdentityTest, AdapterFiltersAndFallback) {
  const std::string kMac = "00:1A:2B:3C:4D:5E";
  struct Case {
    const char* what;
    std::vector<RAdapter> adapters;
    std::vector<std::string> list;
    std::string fallback;
  } cases[] = {
      {"one Ethernet adapter",
       {Adapter("Intel(R) Ethernet Connection", kMac, {"192.0.2.20", "fe80::1"})},
       {"00-1A-2B-3C-4D-5E,192.0.2.20"},
       "00-1A-2B-3C-4D-5E"},
      {"filtered descriptions, case-sensitive",
       {Adapter("Software Loopback Interface 1", "00:00:00:00:00:01", {"127.0.0.1"}),
        Adapter("WAN Miniport (IP)", "00:00:00:00:00:02", {"10.0.0.2"}),
        Adapter("RAS Async Adapter", "00:00:00:00:00:03", {"10.0.0.3"}),
        Adapter("Contoso VPN Client", "00:00:00:00:00:04", {"10.0.0.4"}),
        Adapter("Kaspersky Security Data Escort Adapter", "00:00:00:00:00:05", {"10.0.0.5"}),
        Adapter("my loopback", "00:00:00:00:00:06", {"10.0.0.6"})},
       {"00-00-00-00-00-06,10.0.0.6"},
       "00-00-00-00-00-06"},
      {"a Virtual adapter is listed but never the fallback",
       {Adapter("Hyper-V Virtual Ethernet Adapter", kMac, {"172.16.0.1"})},
       {"00-1A-2B-3C-4D-5E,172.16.0.1"},
       ""},
      {"169.254 anywhere in the first address keeps an adapter from the fallback",
       {Adapter("eth0", "00:00:00:00:00:0A", {"169.254.10.3"}),
        Adapter("eth1", "00:00:00:00:00:0B", {"10.169.254.1"})},
       {"00-00-00-00-00-0A,169.254.10.3", "00-00-00-00-00-0B,10.169.254.1"},
       ""},
      {"no address, or no MAC: neither listed nor a fallback",
       {Adapter("eth0", kMac, {}), Adapter("tun0", std::nullopt, {"10.8.0.2"})},
       {},
       ""},
      {"IP disabled: listed, not a fallback",
       {Adapter("eth0", kMac, {"192.0.2.20"}, false)},
       {"00-1A-2B-3C-4D-5E,192.0.2.20"},
       ""},
      {"same MAC twice: the first is listed",
       {Adapter("eth0", kMac, {"192.0.2.20"}), Adapter("eth0:1", kMac, {"192.0.2.21"})},
       {"00-1A-2B-3C-4D-5E,192.0.2.20"},
       "00-1A-2B-3C-4D-5E"},
      {"the last qualifying adapter wins; MAC letters kept as given",
       {Adapter("eth0", "aa:bb:cc:00:00:01", {"192.0.2.1"}),
        Adapter("eth1", "aa:bb:cc:00:00:02", {"192.0.2.2"}),
        Adapter("eth2", "aa:bb:cc:00:00:03", {"192.0.2.3"}, false)},
       {"aa-bb-cc-00-00-01,192.0.2.1", "aa-bb-cc-00-00-02,192.0.2.2",
        "aa-bb-cc-00-00-03,192.0.2.3"},
       "aa-bb-cc-00-00-02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    other_mac.clear();
    facts_->adapters = c.adapters;
    std::optional<std::vector<std::string>> list = Computer().getAdapter();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, c.list);
    EXPECT_EQ(other_mac, c.fallback);
  }
}

TEST_F(IdentityTest, FallbackIsOnlyEverReplacedNeverCleared) {
  facts_->adapters = {Adapter("eth0", "00:00:00:00:00:01", {"192.0.2.1"})};
  TComputer computer = Computer();
  computer.getAdapter();
  facts_->adapters = {Adapter("eth0", "00:00:00:00:00:01", {"169.254.1.1"})};
  computer.getAdapter();
  EXPECT_EQ(other_mac, "00-00-00-00-00-01");
}

TEST_F(IdentityTest, NoListWhenThePlatformCannotListAdapters) {
  facts_->adapters_ok = false;
  EXPECT_FALSE(Computer().getAdapter().has_value());
  EXPECT_EQ(getmacfromip("192.0.2.20", *facts_), "");
}

TEST_F(IdentityTest, MacFromIpComparesFirstAddressesExactly) {
  facts_->adapters = {Adapter("no mac", std::nullopt, {"192.0.2.20"}),
                      Adapter("eth0", "00:00:00:00:00:01", {"192.0.2.2", "192.0.2.20"}),
                      Adapter("Software Loopback", "00:00:00:00:00:02", {"192.0.2.20"}),
                      Adapter("eth1", "00:00:00:00:00:03", {"192.0.2.20"})};
  // Only first addresses count and the description filters do not apply here.
  EXPECT_EQ(getmacfromip("192.0.2.20", *facts_), "00-00-00-00-00-02");
  EXPECT_EQ(getmacfromip("192.0.2.2", *facts_), "00-00-00-00-00-01");
  EXPECT_EQ(getmacfromip("192.0.2.200", *facts_), "");
  EXPECT_EQ(getmacfromip("", *facts_), "");
}

TEST_F(IdentityTest, GetIpProbesTheUrlsHostAndPort) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: malformed, nothing probed
    int port;
  } cases[] = {
      {"http://collector.test", "collector.test", 80},
      {"http://collector.test/api/events/add", "collector.test", 80},
      {"https://collector.test", "collector.test", 443},
      {"ftp://collector.test", "collector.test", 443},
      {"HTTP://collector.test", "collector.test", 443},  // only "http" exactly means port 80
      {"http://collector.test:3000/api/events/add", "collector.test", 3000},
      {"https://collector.test:8443", "collector.test", 8443},
      {"http://user:secret@collector.test:81/x", "collector.test", 81},
      {"http://collector.test:/x", "collector.test", 80},
      {"http://[2001:db8::1]:8080/", "2001:db8::1", 8080},
      {"http://192.0.2.9?q=1", "192.0.2.9", 80},
      {"collector.test:80", nullptr, 0},
      {"://collector.test", nullptr, 0},
      {"http://", nullptr, 0},
      {"http://:80", nullptr, 0},
      {"http://collector.test:99999", nullptr, 0},
      {"http://collector.test:0", nullptr, 0},
      {"http://collector.test:8o", nullptr, 0},
      {"http://[2001:db8::1", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    facts_->probes.clear();
    facts_->open_ports.clear();
    if (c.host) facts_->open_ports[{c.host, c.port}] = "192.0.2.20";
    EXPECT_EQ(GetIp(c.url, *facts_), c.host ? "192.0.2.20" : "");
    if (c.host) {
      ASSERT_EQ(facts_->probes.size(), 1u);
      EXPECT_EQ(facts_->probes[0], std::make_pair(std::string(c.host), c.port));
      EXPECT_EQ(facts_->probe_timeout_ms, 1000);
    } else {
      EXPECT_TRUE(facts_->probes.empty());
    }
  }
}

TEST_F(IdentityTest, GetIpFallsBackToTheRoutedAddressWhenTheProbeFails) {
  facts_->routed["collector.test"] = "192.0.2.30";
  EXPECT_EQ(GetIp("http://collector.test", *facts_), "192.0.2.30");

  facts_->open_ports[{"collector.test", 80}] = "192.0.2.20";
  facts_->routes.clear();
  EXPECT_EQ(GetIp("http://collector.test", *facts_), "192.0.2.20");
  EXPECT_TRUE(facts_->routes.empty()) << "the probe's answer needs no route lookup";

  facts_->open_ports.clear();
  facts_->routed.clear();
  EXPECT_EQ(GetIp("http://collector.test", *facts_), "");
}

TEST_F(IdentityTest, GetIpMacFillsTheIdentity) {
  facts_->adapters = {Adapter("Intel(R) Ethernet", "00:1A:2B:3C:4D:5E", {"192.0.2.20"})};
  facts_->open_ports[{"collector.test", 80}] = "192.0.2.20";
  TComputer computer = Computer();
  computer.getIpMac();
  EXPECT_EQ(computer.mComInfo.fullAdapter, "00-1A-2B-3C-4D-5E,192.0.2.20");
  EXPECT_EQ(computer.mComInfo.realIP, "192.0.2.20");
  EXPECT_EQ(computer.mComInfo.realMAC, "00-1A-2B-3C-4D-5E");
  // The probe goes to port 80 of the collector's host whatever port the upload uses.
  ASSERT_EQ(facts_->probes.size(), 1u);
  EXPECT_EQ(facts_->probes[0], std::make_pair(std::string("collector.test"), 80));
  EXPECT_EQ(Log(), "");
}

TEST_F(IdentityTest, GetIpMacScenarios) {
  struct Case {
    const char* what;
    std::vector<RAdapter> adapters;
    const char* probe_answer;  // nullptr: port 80 refused
    const char* route_answer;  // nullptr: no route
    const char* ip;
    const char* mac;
  } cases[] = {
      {"address of no listed adapter: the fallback MAC",
       {Adapter("eth0", "00:00:00:00:00:01", {"192.0.2.1"}),
        Adapter("docker0 Virtual", "00:00:00:00:00:02", {"172.17.0.1"})},
       "198.51.100.7",
       nullptr,
       "198.51.100.7",
       "00-00-00-00-00-01"},
      {"port 80 refused: the routed address and its adapter",
       {Adapter("eth0", "00:00:00:00:00:01", {"192.0.2.1"}),
        Adapter("eth1", "00:00:00:00:00:02", {"192.0.2.2"})},
       nullptr,
       "192.0.2.1",
       "192.0.2.1",
       "00-00-00-00-00-01"},
      {"unreachable host: no IP, the fallback MAC",
       {Adapter("eth0", "00:00:00:00:00:01", {"192.0.2.1"})},
       nullptr,
       nullptr,
       "",
       "00-00-00-00-00-01"},
      {"collector on loopback: lo's all-zero address is no MAC, the fallback applies",
       {Adapter("lo Loopback", "00:00:00:00:00:00", {"127.0.0.1"}),
        Adapter("eth0", "52:54:00:12:34:56", {"192.0.2.1"})},
       "127.0.0.1",
       nullptr,
       "127.0.0.1",
       "52-54-00-12-34-56"},
      {"the address is on an adapter without a hardware address: the fallback MAC",
       {Adapter("tun0", std::nullopt, {"10.8.0.2"}),
        Adapter("dummy0", "00-00-00-00-00-00", {"10.9.0.1"}),
        Adapter("eth0", "52:54:00:12:34:56", {"192.0.2.1"})},
       "10.8.0.2",
       nullptr,
       "10.8.0.2",
       "52-54-00-12-34-56"},
      {"unreachable host and no fallback: both empty",
       {Adapter("eth0", "00:00:00:00:00:01", {"169.254.3.3"})},
       nullptr,
       nullptr,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    other_mac.clear();
    facts_->adapters = c.adapters;
    facts_->open_ports.clear();
    facts_->routed.clear();
    if (c.probe_answer) facts_->open_ports[{"collector.test", 80}] = c.probe_answer;
    if (c.route_answer) facts_->routed["collector.test"] = c.route_answer;
    TComputer computer = Computer();
    computer.getIpMac();
    EXPECT_EQ(computer.mComInfo.realIP, c.ip);
    EXPECT_EQ(computer.mComInfo.realMAC, c.mac);
  }
  EXPECT_EQ(Log(), "") << "an unreachable collector is not an error of getIpMac";
}

TEST_F(IdentityTest, AnAllZeroHardwareAddressIsNeitherListedNorTheFallback) {
  facts_->adapters = {Adapter("dummy0", "00:00:00:00:00:00", {"10.9.0.1"}),
                      Adapter("lo Loopback", "00-00-00-00-00-00", {"127.0.0.1"})};
  TComputer computer = Computer();
  std::optional<std::vector<std::string>> list = computer.getAdapter();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(other_mac, "");
  EXPECT_EQ(getmacfromip("10.9.0.1", *facts_), "");
  EXPECT_EQ(getmacfromip("127.0.0.1", *facts_), "");
}

TEST_F(IdentityTest, GetIpMacWithoutAdaptersLogsOneLineAndKeepsTheFields) {
  struct Case {
    const char* what;
    bool list_ok;
    std::vector<RAdapter> adapters;
  } cases[] = {
      {"the list cannot be read", false, {}},
      {"no adapter passes the filters",
       true,
       {Adapter("Software Loopback", "00:00:00:00:00:01", {"127.0.0.1"}),
        Adapter("WAN Miniport", "00:00:00:00:00:02", {"10.0.0.1"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    oskel::test::WriteFile(dir_.File("log.txt"), "");
    facts_->adapters_ok = c.list_ok;
    facts_->adapters = c.adapters;
    facts_->open_ports[{"collector.test", 80}] = "192.0.2.20";
    TComputer computer = Computer();
    computer.mComInfo.fullAdapter = "old list";
    computer.mComInfo.realIP = "192.0.2.99";
    computer.mComInfo.realMAC = "";
    computer.getIpMac();
    EXPECT_EQ(computer.mComInfo.fullAdapter, "old list");
    EXPECT_EQ(computer.mComInfo.realIP, "192.0.2.99");
    EXPECT_EQ(computer.mComInfo.realMAC, "");
    const std::string log = Log();
    EXPECT_EQ(log.rfind("error get ipmac: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

TEST_F(IdentityTest, RealMacStaysEmptyUntilAnAdapterQualifies) {
  TComputer computer = Computer();
  computer.getIpMac();  // no adapter yet
  EXPECT_EQ(computer.mComInfo.realMAC, "");
  facts_->adapters = {Adapter("eth0", "00:00:00:00:00:01", {"169.254.7.7"})};
  computer.getIpMac();  // listed, but neither matching nor a fallback
  EXPECT_EQ(computer.mComInfo.realMAC, "");
  EXPECT_EQ(computer.mComInfo.fullAdapter, "00-00-00-00-00-01,169.254.7.7");
  facts_->adapters.push_back(Adapter("eth1", "00:00:00:00:00:02", {"192.0.2.2"}));
  computer.getIpMac();
  EXPECT_EQ(computer.mComInfo.realMAC, "00-00-00-00-00-02");
}

TEST_F(IdentityTest, FullAdapterKeeps255Characters) {
  for (int i = 0; i < 20; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02X", i);
    facts_->adapters.push_back(Adapter("eth", mac, {"192.0.2." + std::to_string(i)}));
  }
  TComputer computer = Computer();
  computer.getIpMac();
  const std::string& full = computer.mComInfo.fullAdapter;
  EXPECT_EQ(full.size(), 255u);
  EXPECT_EQ(full.rfind("02-00-00-00-00-00,192.0.2.0; 02-00-00-00-00-01,192.0.2.1; ", 0), 0u);
}

}  // namespace
