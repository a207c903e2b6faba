/*
 * TempDir makes a uniquely named folder under the system temp folder and removes it, with
 * everything in it, when destroyed. ReadFile and WriteFile move a whole file to or from a string
 * in binary mode.
 */
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace oskel::test {

TempDir::TempDir() {
  // This atomic counter keeps two folders made in the same clock tick apart, even across threads.
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::filesystem::path p = std::filesystem::temp_directory_path() /
                            ("oskel-test-" + std::to_string(stamp) + "-" +
                             std::to_string(counter++));
  std::filesystem::create_directories(p);
  path_ = p.generic_string();
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace oskel::test
