// Checks the MIME types the enrichment pass takes from the bytes it read for the digests against
// libmagic's answer for the whole file (magic_file), over the system's own files, and lists every
// difference. A check, not a speed: run it after a libmagic upgrade.
//
//   build-x/bench/mime_corpus_check [FOLDER ...]   (default: /usr/bin /usr/sbin /usr/lib /etc
//                                                   /usr/share/doc /usr/include)
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "tools/hashes.h"
#include "tools/mime_linux.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) roots.push_back(argv[i]);
  if (roots.empty()) {
    roots = {"/usr/bin", "/usr/sbin", "/usr/lib", "/etc", "/usr/share/doc", "/usr/include"};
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
      const std::string whole = oskel::MimeOfPath(path);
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
  return 0;
}
