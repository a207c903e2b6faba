// The machine facts: their text forms, the 255-character rule and the full inventory pass.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>

#include "inventory/UComputer.h"
#include "inventory/facts_format.h"
#include "support/test_support.h"
#include "tools/Utools.h"
#include "tools/log.h"
#include "unit/inventory_fake_facts.h"

namespace {

using oskel::inventory::FormatGiB;
using oskel::inventory::ShortField;
using oskel::test::Adapter;
using oskel::test::TFakeHostFacts;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(InventoryFormat, GibibytesRoundAndGroupAsTheLocaleSays) {
  const RNumberFormat english{".", ","};
  const RNumberFormat german{",", "."};
  const RNumberFormat french{",", "\xE2\x80\xAF"};  // U+202F NARROW NO-BREAK SPACE
  struct Case {
    std::uint64_t bytes;
    RNumberFormat format;
    const char* text;
  } cases[] = {
      {16 * kGiB, english, "16.00"},
      {8482345661, english, "7.90"},  // 7.8998 GiB: four significant digits first
      {1024 * kGiB, english, "1,024.00"},
      {1024 * kGiB, german, "1.024,00"},
      {1024 * kGiB, french,
       "1\xE2\x80\xAF"
       "024,00"},
      {0, english, "0.00"},
      {1536, english, "0.00"},
      {kGiB / 8, english, "0.13"},             // 0.125: a half rounds up
      {132559870623, english, "123.50"},       // 123.456: four significant digits
      {107369887432, english, "100.00"},       // 99.996
      {10736988743270, english, "10,000.00"},  // 9999.6
      {13255987062374, english, "12,350.00"},  // 12345.6
      {UINT64_MAX, english, "17,180,000,000.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatGiB(c.bytes, c.format), c.text) << c.bytes;
  }
}

TEST(InventoryFormat, ShortFieldsKeep255Characters) {
  const std::string e_acute = "\xC3\xA9";
  std::string two_byte_300;
  for (int i = 0; i < 300; ++i) two_byte_300 += e_acute;
  std::string two_byte_255;
  for (int i = 0; i < 255; ++i) two_byte_255 += e_acute;
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"short", "abc", "abc"},
      {"exactly 255", std::string(255, 'a'), std::string(255, 'a')},
      {"256 loses the last", std::string(256, 'a'), std::string(255, 'a')},
      {"characters, not bytes", two_byte_300, two_byte_255},
      {"never half a character", std::string(254, 'a') + e_acute + "xyz",
       std::string(254, 'a') + e_acute},
      {"a stray byte becomes ?",
       "a\xFF"
       "b",
       "a?b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortField(c.in), c.out) << c.what;
  }
}

class FactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other_mac.clear();
    oskel::ConfigureLog({dir_.File("log.txt"), 0, 0});
  }
  void TearDown() override {
    oskel::ConfigureLog({});
    other_mac.clear();
  }
  TComputer Computer() { return TComputer("http://collector.test:3000/api/events/add", facts_); }

  oskel::test::TempDir dir_;
  std::shared_ptr<TFakeHostFacts> facts_ = std::make_shared<TFakeHostFacts>();
};

TEST_F(FactsTest, MemoryTexts) {
  facts_->memory = RMemory{16 * kGiB, 23};
  EXPECT_EQ(Computer().getTotalRam(), "16.00");
  EXPECT_EQ(Computer().getRam(), "23% memory in use {Total: 16.00Gb}");
  facts_->number_format = {",", "."};
  facts_->memory = RMemory{1024 * kGiB, 100};
  EXPECT_EQ(Computer().getRam(), "100% memory in use {Total: 1.024,00Gb}");
  facts_->memory.reset();
  EXPECT_EQ(Computer().getTotalRam(), "");
  EXPECT_EQ(Computer().getRam(), "");
}

TEST_F(FactsTest, ProcessorText) {
  struct Case {
    std::optional<std::string> name;
    std::optional<long> mhz;
    const char* text;
  } cases[] = {
      {"Intel(R) Xeon(R) CPU @ 2.20GHz", 2200,
       "Name: Intel(R) Xeon(R) CPU @ 2.20GHz, CPU Speed is 2200MHz"},
      {"Intel(R) Xeon(R) CPU @ 2.20GHz", std::nullopt, "Name: Intel(R) Xeon(R) CPU @ 2.20GHz, "},
      {std::nullopt, 1800, "CPU Speed is 1800MHz"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    facts_->cpu_name = c.name;
    facts_->cpu_mhz = c.mhz;
    EXPECT_EQ(Computer().getCpu(), c.text);
  }
}

TEST_F(FactsTest, SoftwareIsAJsonArrayOfNames) {
  struct Case {
    std::vector<std::string> names;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{"", ""}, "[]"},
      {{"A", "B"}, "[\"A\",\"B\"]"},
      {{"zlib1g", "", "zlib1g"}, "[\"zlib1g\",\"zlib1g\"]"},
      {{"Say \"hi\" \\ co/op"}, "[\"Say \\\"hi\\\" \\\\ co\\/op\"]"},
  };
  for (const Case& c : cases) {
    facts_->software = c.names;
    const std::string text = Computer().getSoftware();
    EXPECT_EQ(text, c.text);
    rapidjson::Document d;
    d.Parse(text.c_str());
    ASSERT_FALSE(d.HasParseError()) << text;
    EXPECT_TRUE(d.IsArray());
  }
}

TEST_F(FactsTest, DiskUpdatesAndSystemTexts) {
  facts_->disk_free = static_cast<std::uint64_t>(35.7 * kGiB);
  facts_->disk_total = static_cast<std::uint64_t>(237.9 * kGiB);
  EXPECT_EQ(Computer().getSizeDisk("C:"), "35/237 Gb");
  facts_->disk_ok = false;
  EXPECT_EQ(Computer().getSizeDisk("C:"), "");

  struct HotFixCase {
    std::vector<std::string> ids;
    const char* text;
  } hot_fixes[] = {
      {{"KB5005565", "KB5005260"}, " KB5005565; KB5005260"},
      {{"KB5005565"}, " KB5005565"},
      {{}, ""},
  };
  for (const HotFixCase& c : hot_fixes) {
    facts_->hot_fixes = c.ids;
    EXPECT_EQ(Computer().getHotFixID(), c.text);
  }

  struct OsCase {
    std::optional<ROsVersion> os;
    const char* text;
  } systems[] = {
      {ROsVersion{"Debian GNU/Linux 12 (bookworm)", 0, 6, 1, 0, true},
       "Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 0, 64-bit Edition)"},
      {ROsVersion{"Windows 7", 1, 6, 1, 7601, false},
       "Windows 7 Service Pack 1 (Version 6.1, Build 7601, 32-bit Edition)"},
      {std::nullopt, "Windows XP"},
  };
  for (const OsCase& c : systems) {
    facts_->os = c.os;
    EXPECT_EQ(Computer().getVerOS(), c.text);
  }

  facts_->serial = 4022250974u;
  EXPECT_EQ(Computer().getserialDisk("C:"), "4022250974");
  facts_->serial.reset();
  EXPECT_EQ(Computer().getserialDisk("C:"), "");
}

TEST_F(FactsTest, FullInfoFillsTheRecord) {
  facts_->computer_name = "WS-\xC3\x89T\xC3\x89";  // WS-ÉTÉ
  facts_->adapters = {Adapter("eth0", "00:1A:2B:3C:4D:5E", {"192.0.2.20"})};
  facts_->open_ports[{"collector.test", 80}] = "192.0.2.20";
  facts_->os =
      ROsVersion{std::string("Distro \"Quoted\" \\ ") + std::string(300, 'x'), 0, 6, 1, 0, true};
  facts_->memory = RMemory{16 * kGiB, 23};
  facts_->cpu_name = "Fancy \"CPU\"";
  facts_->cpu_mhz = 3000;
  for (int i = 0; i < 100; ++i) facts_->software.push_back("package-" + std::to_string(i));
  facts_->disk_free = 35 * kGiB;
  facts_->disk_total = 237 * kGiB;
  facts_->hot_fixes = {"KB1", "KB2"};

  TComputer computer = Computer();
  computer.getFullInfo();
  const TComInfo& r = computer.mComInfo;
  EXPECT_EQ(r.Computername, "WS-\xC3\x89T\xC3\x89");
  EXPECT_EQ(r.osDisk, Ttools::GetSpecialFolderPath(36));
  EXPECT_EQ(r.fullAdapter, "00-1A-2B-3C-4D-5E,192.0.2.20");
  EXPECT_EQ(r.realIP, "192.0.2.20");
  EXPECT_EQ(r.realMAC, "00-1A-2B-3C-4D-5E");
  // Quotes and backslashes are stripped from the system text, which then keeps 255 characters.
  EXPECT_EQ(r.verOS, ("Distro Quoted  " + std::string(300, 'x')).substr(0, 255));
  EXPECT_EQ(r.ram, "\"23% memory in use {Total: 16.00Gb}\"");
  EXPECT_EQ(r.cpu, "\"Name: Fancy \\\"CPU\\\", CPU Speed is 3000MHz\"");
  EXPECT_GT(r.software.size(), 255u) << "the program list has no length limit";
  EXPECT_EQ(r.software.rfind("[\"package-0\",\"package-1\",", 0), 0u);
  EXPECT_EQ(r.free_drive, "35/237 Gb");
  ASSERT_EQ(facts_->disks_asked.size(), 1u);
  EXPECT_EQ(facts_->disks_asked[0], "C:");
  EXPECT_EQ(r.total_Ram, "16.00");
  EXPECT_EQ(r.hot_fix, " KB1; KB2");
  for (const std::string* never : {&r.serialDisk, &r.ID, &r.sizeOsDisk, &r.userName, &r.verApp,
                                   &r.serialnumber, &r.id_miav, &r.sub_client_id, &r.info}) {
    EXPECT_EQ(*never, "");
  }
  EXPECT_EQ(oskel::test::ReadFile(dir_.File("log.txt")), "");
}

TEST_F(FactsTest, FullInfoGoesOnWhenFactsAreMissing) {
  // A machine that knows nothing: every field takes its failure value and the pass completes.
  facts_->computer_name = "";
  facts_->disk_ok = false;
  TComputer computer = Computer();
  computer.getFullInfo();
  const TComInfo& r = computer.mComInfo;
  EXPECT_EQ(r.verOS, "Windows XP");
  EXPECT_EQ(r.ram, "\"\"");
  EXPECT_EQ(r.cpu, "\"\"");
  EXPECT_EQ(r.software, "[]");
  EXPECT_EQ(r.free_drive, "");
  EXPECT_EQ(r.total_Ram, "");
  EXPECT_EQ(r.hot_fix, "");
  const std::string log = oskel::test::ReadFile(dir_.File("log.txt"));
  EXPECT_EQ(log.rfind("error get ipmac: ", 0), 0u) << "only getIpMac logs: " << log;
}

TEST_F(FactsTest, DescribeHostShowsTheRecordReadably) {
  facts_->adapters = {Adapter("eth0", "00:1A:2B:3C:4D:5E", {"192.0.2.20"})};
  facts_->open_ports[{"collector.test", 80}] = "192.0.2.20";
  facts_->memory = RMemory{16 * kGiB, 23};
  facts_->cpu_name = "Fancy \"CPU\"";
  facts_->software = {"a", "b", "c"};
  TComputer computer = Computer();
  computer.getFullInfo();
  const std::string text = DescribeHost(computer.mComInfo);
  for (const char* part : {"WS-01", "192.0.2.20", "00-1A-2B-3C-4D-5E", "Name: Fancy \"CPU\", ",
                           "23% memory in use {Total: 16.00Gb}", "3 programs"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
  }
  EXPECT_NE(DescribeHost(TComInfo{}).find("(unknown)"), std::string::npos);
}

TEST_F(FactsTest, DefaultSourceCanBeReplacedForTheWholeProcess) {
  SetDefaultHostFacts(facts_);
  facts_->computer_name = "FAKE-HOST";
  EXPECT_EQ(TComputer("http://collector.test").getComname(), "FAKE-HOST");
  SetDefaultHostFacts(nullptr);
  EXPECT_EQ(DefaultHostFacts(), PlatformHostFacts());
}

}  // namespace
