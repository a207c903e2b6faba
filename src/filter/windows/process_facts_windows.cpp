/*
 * Reads what the Windows process source needs about processes. A command line comes from
 * NtQueryInformationProcess's command-line class or, failing that, from the PEB's parameter block
 * read with ReadProcessMemory. An image path comes from QueryFullProcessImageNameW, and the live
 * list from a Toolhelp snapshot. NT device paths are mapped to drive letters through a table from
 * QueryDosDeviceW that a miss loads again, at once the first time and then at most once per
 * kReloadEvery.
 */
#include "filter/windows/process_facts_windows.h"

// clang-format off
#include "tools/windows.h"
#include <tlhelp32.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>

#include "filter/windows/etw_device_paths.h"

namespace oskel::win {

namespace {

constexpr auto kReloadEvery = std::chrono::seconds(1);

using TNtQueryInformationProcess = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Looked up once, as a function-local static; it is nullptr when ntdll has no such export, and
// both readers then fail.
TNtQueryInformationProcess NtQuery() {
  static const auto fn = reinterpret_cast<TNtQueryInformationProcess>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return fn;
}

constexpr ULONG kProcessCommandLineInformation = 60;  // Windows 8.1 and later
// NTSTATUS errors are negative as LONG, which is why a failure is tested with status < 0 below.
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

bool CommandLineFromQuery(HANDLE process, std::string* out) {
  TNtQueryInformationProcess query = NtQuery();
  if (query == nullptr) return false;
  // Up to three tries, each grown to the size the call asked for: a 4096-byte try answered with
  // needed 9000 is followed by a 9000-byte one.
  ULONG size = 4096;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A uint64_t array keeps the UNICODE_STRING at its head 8-byte aligned. (size + 7) / 8 rounds
    // up, so 9000 bytes gives 1125 elements.
    std::unique_ptr<uint64_t[]> buf(new uint64_t[(size + 7) / 8]);
    ULONG needed = 0;
    const LONG status = query(process, kProcessCommandLineInformation, buf.get(), size, &needed);
    // A length mismatch that asks for no more room falls through to the status < 0 failure.
    if (status == kStatusInfoLengthMismatch && needed > size) {
      size = needed;
      continue;
    }
    if (status < 0) return false;
    // The text follows the UNICODE_STRING in our buffer; its pointer is checked to stay inside.
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buf.get());
    const auto* begin = reinterpret_cast<const char*>(buf.get());
    const auto* chars = reinterpret_cast<const char*>(text->Buffer);
    // An empty command line is a success with "".
    if (chars == nullptr || text->Length == 0) {
      out->clear();
      return true;
    }
    // The text must start after the header and end within the size bytes that were passed in.
    if (chars < begin + sizeof(UNICODE_STRING) || chars > begin + size ||
        text->Length > static_cast<size_t>(begin + size - chars)) {
      return false;
    }
    *out = WideToUtf8(std::wstring_view(text->Buffer, text->Length / sizeof(wchar_t)));
    return true;
  }
  return false;
}

// The same through the process's PEB, for systems without the query class (and wine). The
// parameters block is written by the creator before the process is reported, so it is there
// even while the first thread has not run.
bool CommandLineFromPeb(HANDLE process, std::string* out) {
  TNtQueryInformationProcess query = NtQuery();
  if (query == nullptr) return false;
  PROCESS_BASIC_INFORMATION basic{};
  // ProcessBasicInformation gives the PEB's address in the target's address space, which is why
  // every read below goes through ReadProcessMemory.
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return false;
  }
  PRTL_USER_PROCESS_PARAMETERS params = nullptr;
  const auto* peb = reinterpret_cast<const char*>(basic.PebBaseAddress);
  // Only the pointer-sized ProcessParameters field is read, at its offset in the winternl PEB
  // layout.
  if (!::ReadProcessMemory(process, peb + offsetof(PEB, ProcessParameters), &params, sizeof params,
                           nullptr) ||
      params == nullptr) {
    return false;
  }
  UNICODE_STRING line{};
  const auto* at =
      reinterpret_cast<const char*>(params) + offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine);
  if (!::ReadProcessMemory(process, at, &line, sizeof line, nullptr)) return false;
  // The string is sized from the byte Length, and a zero Length skips the read and gives "".
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!text.empty() &&
      !::ReadProcessMemory(process, line.Buffer, text.data(), line.Length, nullptr)) {
    return false;
  }
  *out = WideToUtf8(text);
  return true;
}

}  // namespace

// --- device paths ---

TDevicePaths::TDevicePaths() : TDevicePaths(&TDevicePaths::SystemTable) {}

TDevicePaths::TDevicePaths(TLoader loader) : loader_(std::move(loader)) { Load(); }

TDevicePaths::TTable TDevicePaths::SystemTable() {
  TTable table;
  wchar_t drives[512] = {};
  const DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(drives) - 1), drives);
  // n is the length without the final NUL, and n >= 512 means the buffer was too small, which
  // gives an empty table.
  if (n == 0 || n >= std::size(drives)) return table;
  for (const wchar_t* d = drives; *d != L'\0'; d += wcslen(d) + 1) {
    const wchar_t drive[3] = {d[0], L':', L'\0'};
    wchar_t target[1024] = {};
    if (::QueryDosDeviceW(drive, target, static_cast<DWORD>(std::size(target))) == 0) continue;
    table.emplace_back(WideToUtf8(target), WideToUtf8(drive));  // the first target is current
  }
  return table;
}

void TDevicePaths::Load() {
  table_ = loader_ ? loader_() : TTable{};
  // Longest first: the most specific device wins.
  std::stable_sort(table_.begin(), table_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // loads_ counts the constructor's load as well.
  ++loads_;
}

bool TDevicePaths::Map(std::string_view path, std::string* out) const {
  std::optional<std::string> mapped = EtwDrivePath(table_, path);
  if (mapped) *out = std::move(*mapped);
  return mapped.has_value();
}

std::string TDevicePaths::ToDosPath(std::string_view path) {
  for (std::string_view prefix : {"\\??\\", "\\\\?\\"}) {
    if (path.substr(0, prefix.size()) == prefix) return std::string(path.substr(prefix.size()));
  }
  // "\Device\Mup" is 11 characters, so \Device\Mup\srv\share becomes "\" + "\srv\share", that is
  // \\srv\share.
  if (EtwPathOnDevice(path, "\\Device\\Mup")) return "\\" + std::string(path.substr(11));
  std::string mapped;
  if (Map(path, &mapped)) return mapped;
  const auto now = std::chrono::steady_clock::now();
  if (EtwPathStartsWith(path, "\\Device\\") && (!reloaded_ || now - last_reload_ >= kReloadEvery)) {
    reloaded_ = true;
    last_reload_ = now;
    Load();
    if (Map(path, &mapped)) return mapped;
  }
  return std::string(path);
}

// --- the running process ---

std::string ReadProcessCommandLine(uint32_t pid) {
  std::string line;
  // Limited query rights suffice for the query class; the PEB way needs PROCESS_VM_READ, which is
  // asked for only when this fails.
  TUniqueHandle limited(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (limited && CommandLineFromQuery(limited.get(), &line)) return line;
  return ReadProcessCommandLineFromPeb(pid);
}

std::string ReadProcessCommandLineFromPeb(uint32_t pid) {
  std::string line;
  TUniqueHandle full(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (full && CommandLineFromPeb(full.get(), &line)) return line;
  return "";
}

std::string ReadProcessImagePath(uint32_t pid) {
  TUniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return "";
  // 32768 characters covers the longest path. size goes in as the capacity and comes back as the
  // length without the NUL, which the resize keeps.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return "";
  path.resize(size);
  return WideToUtf8(path);
}

std::vector<RLiveProcess> ListLiveProcesses() {
  std::vector<RLiveProcess> live;
  TUniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return live;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more;
       more = ::Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == 0) continue;  // the idle process
    RLiveProcess p;
    p.ProcessId = entry.th32ProcessID;
    p.ParentProcessId = entry.th32ParentProcessID;
    p.ImageFileName = ReadProcessImagePath(p.ProcessId);
    // A process whose image path cannot be read keeps the snapshot's short executable name.
    if (p.ImageFileName.empty()) p.ImageFileName = WideToUtf8(entry.szExeFile);
    live.push_back(std::move(p));
  }
  return live;
}

}  // namespace oskel::win
