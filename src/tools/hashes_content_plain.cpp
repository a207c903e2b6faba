// DescribeFileContent where types are not told by content (Windows names them from the file name)
// and no file version is remembered.
#include "tools/hashes.h"

namespace oskel {

FileContent DescribeFileContent(const std::string& path) { return {HashFileOnce(path), ""}; }

}  // namespace oskel
