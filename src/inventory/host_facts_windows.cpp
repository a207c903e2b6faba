// The host facts of a Windows machine: WMI (adapters, total memory, updates), the registry
// (processor, installed programs, product name), and the Win32 memory, disk, name and locale
// calls.
#include <algorithm>

#include "inventory/facts_windows.h"
#include "inventory/wmi_windows.h"
#include "tools/windows.h"

namespace oskel::inventory {

namespace {

constexpr const wchar_t* kCpuKey = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const wchar_t* kVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// "C:" names the drive's root; GetDiskFreeSpaceExW would otherwise read it as the drive's
// current folder.
std::wstring DriveRoot(const std::string& disk) {
  std::wstring path = win::Utf8ToWide(disk);
  if (path.size() == 2 && path[1] == L':') path += L'\\';
  return path;
}

std::optional<std::string> LocaleText(LCTYPE type) {
  wchar_t buf[16] = {};
  if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, buf, 16) <= 0) return std::nullopt;
  return win::WideToUtf8(buf);
}

// The version numbers as the kernel reports them (GetVersionExW lies to programs without a
// manifest).
bool KernelVersion(RTL_OSVERSIONINFOEXW* v) {
  using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOEXW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  *v = {};
  v->dwOSVersionInfoSize = sizeof *v;
  return fn != nullptr && fn(v) == 0;
}

// A name from the version numbers when the registry holds none.
std::string ProductFromVersion(const RTL_OSVERSIONINFOEXW& v) {
  const bool server = v.wProductType != VER_NT_WORKSTATION;
  if (v.dwMajorVersion >= 10) {
    if (server) return "Windows Server";
    return v.dwBuildNumber >= 22000 ? "Windows 11" : "Windows 10";
  }
  if (v.dwMajorVersion == 6) {
    static const char* kClient[] = {"Windows Vista", "Windows 7", "Windows 8", "Windows 8.1"};
    static const char* kServer[] = {"Windows Server 2008", "Windows Server 2008 R2",
                                    "Windows Server 2012", "Windows Server 2012 R2"};
    if (v.dwMinorVersion <= 3)
      return server ? kServer[v.dwMinorVersion] : kClient[v.dwMinorVersion];
  }
  return "Windows";
}

class TWindowsHostFacts : public THostFacts {
 public:
  std::string ComputerName() override {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD len = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &len)) return "";
    return win::WideToUtf8(std::wstring_view(name, len));
  }

  bool Adapters(std::vector<RAdapter>* out) override {
    out->clear();
    return WmiQuery(L"SELECT * FROM Win32_NetworkAdapterConfiguration", [&](const TWmiObject& o) {
      RAdapter a;
      a.Description = o.Text(L"Description").value_or("");
      a.MACAddress = o.Text(L"MACAddress");
      a.IPAddress = o.TextArray(L"IPAddress");
      // The record keeps the first address, which must be IPv4; wine lists IPv6 ones first.
      std::stable_partition(a.IPAddress.begin(), a.IPAddress.end(), [](const std::string& ip) {
        return ip.find(':') == std::string::npos;
      });
      a.IPEnabled = o.Bool(L"IPEnabled").value_or(false);
      out->push_back(std::move(a));
    });
  }

  std::string ProbeLocalAddress(const std::string& host, int port, int timeout_ms) override {
    return TcpProbeLocalAddressWin(host, port, timeout_ms);
  }

  std::string RoutedLocalAddress(const std::string& host, int port) override {
    return UdpRouteLocalAddressWin(host, port);
  }

  std::optional<RMemory> Memory() override {
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
    RMemory m;
    m.load_percent = static_cast<int>(status.dwMemoryLoad);
    // The installed memory as WMI counts it; the memory status's total (what the system can use)
    // stands in when WMI cannot answer.
    m.total_bytes = status.ullTotalPhys;
    WmiQuery(L"SELECT * FROM Win32_ComputerSystem", [&](const TWmiObject& o) {
      if (std::optional<std::string> total = o.Text(L"TotalPhysicalMemory")) {
        try {
          m.total_bytes = std::stoull(*total);
        } catch (const std::exception&) {
        }
      }
    });
    return m;
  }

  std::optional<ROsVersion> OsVersion() override {
    RTL_OSVERSIONINFOEXW kv;
    if (!KernelVersion(&kv)) return std::nullopt;
    ROsVersion v;
    v.major = static_cast<int>(kv.dwMajorVersion);
    v.minor = static_cast<int>(kv.dwMinorVersion);
    v.build = static_cast<int>(kv.dwBuildNumber);
    v.service_pack = kv.wServicePackMajor;
    v.product = MachineString(kVersionKey, L"ProductName").value_or(ProductFromVersion(kv));
    SYSTEM_INFO si = {};
    ::GetNativeSystemInfo(&si);
    v.is64 = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
             si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ||
             si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
    return v;
  }

  std::optional<std::string> CpuName() override {
    return MachineString(kCpuKey, L"ProcessorNameString");
  }

  std::optional<long> CpuMHz() override {
    if (std::optional<unsigned long> mhz = MachineDword(kCpuKey, L"~MHz")) {
      return static_cast<long>(*mhz);
    }
    return std::nullopt;
  }

  std::vector<std::string> Software() override { return UninstallDisplayNames(); }

  std::vector<std::string> HotFixes() override {
    std::vector<std::string> ids;
    WmiQuery(L"SELECT * FROM Win32_QuickFixEngineering",
             [&](const TWmiObject& o) { ids.push_back(o.Text(L"HotFixID").value_or("")); });
    return ids;
  }

  bool DiskSpace(const std::string& disk, std::uint64_t* free_bytes,
                 std::uint64_t* total_bytes) override {
    ULARGE_INTEGER avail, total;
    if (!::GetDiskFreeSpaceExW(DriveRoot(disk).c_str(), &avail, &total, nullptr)) return false;
    *free_bytes = avail.QuadPart;
    *total_bytes = total.QuadPart;
    return true;
  }

  std::optional<std::uint32_t> VolumeSerial(const std::string& disk) override {
    DWORD serial = 0;
    if (!::GetVolumeInformationW(DriveRoot(disk).c_str(), nullptr, 0, &serial, nullptr, nullptr,
                                 nullptr, 0)) {
      return std::nullopt;
    }
    return serial;
  }

  RNumberFormat NumberFormat() override {
    RNumberFormat f;
    if (std::optional<std::string> d = LocaleText(LOCALE_SDECIMAL); d && !d->empty()) {
      f.decimal = *d;
    }
    // An empty thousands separator is a real setting (no grouping), unlike a failed read.
    if (std::optional<std::string> t = LocaleText(LOCALE_STHOUSAND)) f.thousands = *t;
    return f;
  }
};

}  // namespace

}  // namespace oskel::inventory

std::shared_ptr<THostFacts> PlatformHostFacts() {
  static std::shared_ptr<THostFacts> facts =
      std::make_shared<oskel::inventory::TWindowsHostFacts>();
  return facts;
}
