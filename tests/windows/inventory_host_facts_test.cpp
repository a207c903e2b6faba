// The Windows host facts (WMI, registry, Win32) behind the host record, as wine shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "inventory/UComputer.h"
#include "inventory/host_facts.h"
#include "tools/windows.h"
#include "windows/loopback_server.h"
#include "windows/windows_test_support.h"

namespace {

// regex_match needs the whole text to match the pattern, not just a part of it.
bool Matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::string OwnComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD len = MAX_COMPUTERNAME_LENGTH + 1;
  // len goes in as the buffer size and comes back as the name's length without its terminator, so
  // the view holds exactly the name. On failure the name is empty.
  if (!::GetComputerNameW(name, &len)) return "";
  return oskel::win::WideToUtf8(std::wstring_view(name, len));
}

// Every adapter needs a description, and a MAC, when present, must be six colon-separated hex
// pairs. At least one adapter must hold an address.
TEST(WindowsHostFacts, AdaptersComeFromWmiWithTheirFields) {
  std::vector<RAdapter> adapters;
  ASSERT_TRUE(PlatformHostFacts()->Adapters(&adapters));
  ASSERT_FALSE(adapters.empty()) << "WMI listed no network adapter";
  bool any_address = false;
  for (const RAdapter& a : adapters) {
    EXPECT_FALSE(a.Description.empty());
    if (a.MACAddress) {
      EXPECT_TRUE(Matches(*a.MACAddress, "([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}")) << *a.MACAddress;
    }
    if (!a.IPAddress.empty()) {
      any_address = true;
      // IPv4 first: the host record keeps the first address only.
      EXPECT_TRUE(Matches(a.IPAddress[0], R"(\d+\.\d+\.\d+\.\d+)")) << a.IPAddress[0];
    }
  }
  EXPECT_TRUE(any_address) << "no adapter holds an address";
}

TEST(WindowsHostFacts, GetFullInfoFillsTheRecord) {
  TComputer computer("http://127.0.0.1:9/api/events/add", PlatformHostFacts());
  computer.getFullInfo();
  const TComInfo& r = computer.mComInfo;

  // The record's computer name must equal the one Win32 reports.
  EXPECT_EQ(r.Computername, OwnComputerName());
  // fullAdapter starts with a dash-separated MAC and an IPv4 address joined by a comma. More
  // entries may follow after a semicolon and a blank.
  EXPECT_TRUE(
      Matches(r.fullAdapter, R"(([0-9A-Fa-f]{2}-){5}[0-9A-Fa-f]{2},\d+\.\d+\.\d+\.\d+(; .+)?)"))
      << r.fullAdapter;
  // realMAC must be filled and must carry no colons, unlike the adapter MACs above.
  EXPECT_FALSE(r.realMAC.empty()) << "neither a matching adapter nor a fallback MAC";
  EXPECT_EQ(r.realMAC.find(':'), std::string::npos) << r.realMAC;

  EXPECT_NE(r.verOS, "Windows XP");
  EXPECT_TRUE(Matches(r.verOS, R"(.+ \(Version \d+\.\d+, Build \d+, (32|64)-bit Edition\))"))
      << r.verOS;
  // Wine's memory is the Linux machine's: at least some of a gibibyte.
  EXPECT_TRUE(Matches(r.total_Ram, R"(\d{1,3}([,.\s]\d{3})*[.,]\d\d)")) << r.total_Ram;
  EXPECT_NE(r.total_Ram, "0.00");
  // Rebuilds ram from its own percentage and total_Ram. For a quoted "42% memory in use {Total:
  // 15.54Gb}", find('%') is 3, so substr(1, 3) gives 42%. The rest must then match total_Ram
  // exactly.
  EXPECT_EQ(r.ram, "\"" + r.ram.substr(1, r.ram.find('%')) +
                       " memory in use {Total: " + r.total_Ram + "Gb}\"");
  EXPECT_TRUE(Matches(r.ram, R"("\d{1,3}% memory in use \{Total: .+Gb\}")")) << r.ram;
  EXPECT_TRUE(Matches(r.free_drive, R"(\d+/\d+ Gb)")) << r.free_drive;
  // Windows and wine alike name the processor in the registry.
  const std::optional<std::string> cpu_name = PlatformHostFacts()->CpuName();
  ASSERT_TRUE(cpu_name.has_value()) << "ProcessorNameString was not read";
  EXPECT_FALSE(cpu_name->empty());
  // The last word of cpu, taken after its final blank, is the speed with the closing quote, such
  // as 2400MHz". Everything before it must hold the registry's processor name.
  EXPECT_EQ(r.cpu, "\"Name: " + *cpu_name + ", CPU Speed is " +
                       r.cpu.substr(r.cpu.rfind(' ') + 1));
  EXPECT_TRUE(Matches(r.cpu, R"("Name: .+, CPU Speed is \d+MHz")")) << r.cpu;
  // software is a bracketed list, either empty or holding quoted names.
  EXPECT_TRUE(Matches(r.software, R"(\[(".*")?\])")) << r.software;

  // Wine's WMI gives one made-up update: one identifier after one blank, no separator.
  EXPECT_TRUE(Matches(r.hot_fix, R"( [^ ;]+)")) << "hot_fix: [" << r.hot_fix << "]";

  // Left empty by design.
  EXPECT_EQ(r.serialDisk, "");
  EXPECT_EQ(r.userName, "");
}

// An Uninstall entry the test writes, removed again when the test ends.
class TUninstallEntry {
 public:
  // Creates root\list\name and writes DisplayName with the given type. ok_ is true only when both
  // steps succeed. The byte count includes the terminating wide zero.
  TUninstallEntry(HKEY root, std::wstring list, std::wstring name, DWORD type,
                  const std::wstring& display)
      : root_(root), key_(std::move(list) + L"\\" + std::move(name)) {
    oskel::win::TRegKey k;
    ok_ = ::RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.put(),
                            nullptr) == ERROR_SUCCESS &&
          ::RegSetValueExW(k.get(), L"DisplayName", 0, type,
                           reinterpret_cast<const BYTE*>(display.c_str()),
                           static_cast<DWORD>((display.size() + 1) * sizeof(wchar_t))) ==
              ERROR_SUCCESS;
  }
  // Deletes the key whether or not the write succeeded. RegDeleteKeyW removes only a key without
  // subkeys, and this key has none.
  ~TUninstallEntry() { ::RegDeleteKeyW(root_, key_.c_str()); }
  bool ok() const { return ok_; }

 private:
  HKEY root_;
  std::wstring key_;
  bool ok_ = false;
};

// Writes one entry in each of three Uninstall lists and expects each name read back exactly once,
// so a list that is missed or read twice fails the test.
TEST(WindowsHostFacts, InstalledProgramsComeFromEveryUninstallList) {
  const std::wstring list = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  const std::wstring list32 =
      L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  wchar_t windir[MAX_PATH] = {};
  ASSERT_GT(::GetEnvironmentVariableW(L"SystemRoot", windir, MAX_PATH), 0u);
  // The 32-bit entry is REG_EXPAND_SZ, so its expected text has %SystemRoot% expanded to the value
  // read above. The first entry's expected text is the UTF-8 form of its wide display name.
  const struct {
    HKEY root;
    const std::wstring& list;
    const wchar_t* key;
    DWORD type;
    std::wstring display;  // as written
    std::string expected;  // as the inventory reads it
  } cases[] = {
      {HKEY_LOCAL_MACHINE, list, L"OskelTestMachine64", REG_SZ, L"Oskel Test Machine \u00e9",
       "Oskel Test Machine \xc3\xa9"},
      {HKEY_LOCAL_MACHINE, list32, L"OskelTestMachine32", REG_EXPAND_SZ,
       L"Oskel Test 32 in %SystemRoot%",
       "Oskel Test 32 in " + oskel::win::WideToUtf8(windir)},
      {HKEY_CURRENT_USER, list, L"OskelTestUser", REG_SZ, L"Oskel Test User", "Oskel Test User"},
  };
  std::vector<std::unique_ptr<TUninstallEntry>> entries;
  for (const auto& c : cases) {
    entries.push_back(std::make_unique<TUninstallEntry>(c.root, c.list, c.key, c.type, c.display));
    ASSERT_TRUE(entries.back()->ok()) << "cannot write the entry " << oskel::win::WideToUtf8(c.key);
  }
  const std::vector<std::string> names = PlatformHostFacts()->Software();
  for (const auto& c : cases) {
    EXPECT_EQ(std::count(names.begin(), names.end(), c.expected), 1)
        << c.expected << " read " << std::count(names.begin(), names.end(), c.expected)
        << " times";
  }
  // The user entry must also reach the record's software text, in quotes.
  TComputer computer("http://127.0.0.1:9/api/events/add", PlatformHostFacts());
  computer.getFullInfo();
  EXPECT_NE(computer.mComInfo.software.find("\"Oskel Test User\""), std::string::npos)
      << computer.mComInfo.software;
}

TEST(WindowsHostFacts, MemoryLoadAndTotalAgreeWithTheSystem) {
  std::optional<RMemory> m = PlatformHostFacts()->Memory();
  ASSERT_TRUE(m.has_value());
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  ASSERT_TRUE(::GlobalMemoryStatusEx(&status));
  EXPECT_GE(m->load_percent, 0);
  EXPECT_LE(m->load_percent, 100);
  // The installed total (WMI) is never below what the system can use, and not wildly above it.
  EXPECT_GE(m->total_bytes, status.ullTotalPhys / 2);
  // The bounds are half and twice the physical total: with 16 GiB reported, WMI's total must lie
  // between 8 and 32 GiB.
  EXPECT_LE(m->total_bytes, status.ullTotalPhys * 2);
}

TEST(WindowsHostFacts, DiskSpaceOfTheSystemDriveAndAMissingOne) {
  std::uint64_t free_bytes = 0, total_bytes = 0;
  ASSERT_TRUE(PlatformHostFacts()->DiskSpace("C:", &free_bytes, &total_bytes));
  EXPECT_GT(total_bytes, 0u);
  EXPECT_LE(free_bytes, total_bytes);
  // A drive that does not exist makes DiskSpace return false.
  EXPECT_FALSE(PlatformHostFacts()->DiskSpace("Q:\\no\\such\\folder", &free_bytes, &total_bytes));
  EXPECT_TRUE(PlatformHostFacts()->VolumeSerial("C:").has_value());
}

// A server answering 200 gives the probe a real connection on loopback, whose local end is
// 127.0.0.1. An unresolvable host or port 0 gives an empty string.
TEST(WindowsHostFacts, ProbeGivesTheLocalEndOrNothing) {
  oskel::test::TLoopbackServer server(200);
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(PlatformHostFacts()->ProbeLocalAddress("127.0.0.1", server.port(), 1000), "127.0.0.1");
  EXPECT_EQ(PlatformHostFacts()->RoutedLocalAddress("127.0.0.1", 80), "127.0.0.1");
  EXPECT_EQ(PlatformHostFacts()->ProbeLocalAddress("no-such-host.invalid", 80, 1000), "");
  EXPECT_EQ(PlatformHostFacts()->ProbeLocalAddress("127.0.0.1", 0, 1000), "");
}

TEST(WindowsHostFacts, WmiWorksFromAFreshThread) {
  // COM is per thread: a thread that never initialised it must still get its adapters.
  bool ok = false;
  size_t count = 0;
  // The lambda captures ok and count by reference. join makes the thread's writes visible before
  // they are checked.
  std::thread t([&] {
    std::vector<RAdapter> adapters;
    ok = PlatformHostFacts()->Adapters(&adapters);
    count = adapters.size();
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_GT(count, 0u);
}

}  // namespace
