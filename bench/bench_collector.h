// oskel-collector as a child process of a bench, on 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace oskel::bench {

// `program` (oskel-collector) on 127.0.0.1:`port` appending the events to `out`, with `options`
// added to its command line, its own output to `dir`/`output`; waits up to 5 s until it accepts
// connections. Null when it does not. The collector stops (SIGTERM) when the object goes.
inline std::unique_ptr<oskel::test::TChildProcess> StartCollector(
    const std::string& program, int port, const std::string& out,
    const std::filesystem::path& dir, const std::vector<std::string>& options = {},
    const std::string& output = "collector.out") {
  std::vector<std::string> args = {program, "--listen", "127.0.0.1:" + std::to_string(port),
                                   "--out", out};
  args.insert(args.end(), options.begin(), options.end());
  auto collector =
      std::make_unique<oskel::test::TChildProcess>(args, (dir / output).string());
  for (int i = 0; collector->started() && i < 500; ++i) {
    if (oskel::test::PortAccepts(port)) return collector;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

}  // namespace oskel::bench
