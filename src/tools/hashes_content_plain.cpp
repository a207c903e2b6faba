// DescribeFileContent where types are not told by content (Windows names them from the file name)
// and no file version is remembered; HashExecutedFile where no exec's file identity is captured.
#include "tools/hashes.h"

namespace oskel {

FileContent DescribeFileContent(const std::string& path) { return {HashFileOnce(path), ""}; }

FileDigests HashExecutedFile(uint32_t, const std::string& path, const RExecutedFile&) {
  return HashFileOnce(path);
}

}  // namespace oskel
