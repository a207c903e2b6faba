// A Linux build without clang, bpftool or libbpf-dev has no eBPF process source: the kit falls
// back to the proc connector, saying why.
#include "filter/linux/process_bpf.h"

std::unique_ptr<TProcessSource> StartBpfProcessSource(
    const std::shared_ptr<TcbfCBProcess::TState>&, size_t) {
  throw ECBFilter(
      "eBPF process source: not in this build (clang, bpftool or libbpf-dev were missing)");
}
