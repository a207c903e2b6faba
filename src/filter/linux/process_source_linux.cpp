// Which process source the kit runs on Linux: the eBPF source, else the netlink proc connector,
// with the reason in its description (one line in the log and in `oskel status`).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "filter/linux/proc_connector.h"
#include "filter/linux/process_bpf.h"

uint32_t KitCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::unique_ptr<TProcessSource> StartPlatformProcessSource(
    const std::shared_ptr<TcbfCBProcess::TState>& state, int32_t timeout_ms) {
  std::string why;
  const char* forced = std::getenv("OSKEL_PROCESS_SOURCE");
  if (forced != nullptr && std::string(forced) == "proc-connector") {
    why = "OSKEL_PROCESS_SOURCE=proc-connector asks for the proc connector";
  } else {
    try {
      return StartBpfProcessSource(state);
    } catch (const ECBFilter& e) {
      why = e.what();
    }
  }
  auto source = std::make_unique<TProcConnectorSource>(state, why);
  source->Start(timeout_ms);
  return source;
}
