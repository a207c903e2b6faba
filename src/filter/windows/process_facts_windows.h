// What the Windows process source reads about a process besides the ETW event: the DOS form of
// the kernel's image path, the command line while the process runs, the list of live processes.
// Windows only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/cbprocess_source.h"

namespace oskel::win {

// Maps the kernel's form of a path (\Device\HarddiskVolume3\Windows\notepad.exe) to the DOS form
// (C:\Windows\notepad.exe). Not thread-safe: one owner thread.
class TDevicePaths {
 public:
  // (device, drive) pairs such as ("\Device\HarddiskVolume3", "C:").
  using TTable = std::vector<std::pair<std::string, std::string>>;
  using TLoader = std::function<TTable()>;

  // The table of the system's drive letters (GetLogicalDriveStringsW + QueryDosDeviceW).
  TDevicePaths();
  // A table from `loader` (tests).
  explicit TDevicePaths(TLoader loader);

  // The DOS path of `nt_path` (UTF-8). The longest device that prefixes it, up to a '\' or the
  // end, case ignored, is replaced by its drive; \Device\Mup\ (network) becomes \\, \??\ and
  // \\?\ prefixes are dropped. When no device matches, the table is loaded again (a drive
  // mounted since; the first miss at once, then at most once a second) and the path given back
  // unchanged if it still does not map.
  std::string ToDosPath(std::string_view nt_path);
  int Loads() const { return loads_; }

  // The system's table now.
  static TTable SystemTable();

 private:
  bool Map(std::string_view nt_path, std::string* out) const;
  void Load();

  TLoader loader_;
  TTable table_;
  int loads_ = 0;
  bool reloaded_ = false;  // a miss has loaded the table again, at last_reload_
  std::chrono::steady_clock::time_point last_reload_{};
};

// The command line of a running process, UTF-8, as the process got it; "" when it is gone or
// cannot be read. NtQueryInformationProcess(ProcessCommandLineInformation), else the process's
// parameters read from its PEB.
std::string ReadProcessCommandLine(uint32_t pid);
// The PEB way alone, which ReadProcessCommandLine falls back to (exposed for its tests).
std::string ReadProcessCommandLineFromPeb(uint32_t pid);
// The DOS path of a running process's image (QueryFullProcessImageNameW); "" when unknown.
std::string ReadProcessImagePath(uint32_t pid);
// Every live process but the idle process, with its parent and its image path (the short name
// where the path cannot be read, e.g. System).
std::vector<RLiveProcess> ListLiveProcesses();

}  // namespace oskel::win
