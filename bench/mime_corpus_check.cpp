// Checks the MIME types the enrichment pass takes from the bytes it read for the digests against
// libmagic's answer for the whole file (magic_file), over the system's own files, and lists every
// difference. A check, not a speed: run it after a libmagic upgrade.
//
//   build-x/bench/mime_corpus_check [FOLDER ...]   (default: /usr/bin /usr/sbin /usr/lib /etc
//                                                   /usr/share/doc /usr/include)
#include <magic.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "tools/hashes.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) roots.push_back(argv[i]);
  if (roots.empty()) {
    roots = {"/usr/bin", "/usr/sbin", "/usr/lib", "/etc", "/usr/share/doc", "/usr/include"};
  }
  // libmagic's own answer for the whole file, as `file --mime-type -L` gives it.
  magic_t whole_file = magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR);
  if (!whole_file || magic_load(whole_file, nullptr) != 0) {
    std::fprintf(stderr, "cannot load libmagic's database\n");
    return 1;
  }
  long files = 0, differ = 0;
  std::map<std::string, long> kinds;
  for (const std::string& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string path = it->path().string();
      const oskel::FileContent content = oskel::DescribeFileContent(path);
      if (!content.digests.ok()) continue;
      const char* answer = magic_file(whole_file, path.c_str());
      const std::string whole = answer ? answer : "";
      ++files;
      if (content.mime == whole) continue;
      ++differ;
      ++kinds[whole + " -> " + content.mime];
      if (differ <= 50)
        std::printf("  %s: %s -> %s\n", path.c_str(), whole.c_str(), content.mime.c_str());
    }
  }
  std::printf("%ld files, %ld differ\n", files, differ);
  for (const auto& [kind, n] : kinds) std::printf("  %6ld  %s\n", n, kind.c_str());
  magic_close(whole_file);
  return 0;
}
