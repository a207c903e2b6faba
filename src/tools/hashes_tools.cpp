// The Ttools hash operations, each on its own reading of the file.
#include "tools/Utools.h"
#include "tools/hashes.h"

std::string Ttools::HashMD5(const std::string& filename) {
  return oskel::MD5Text(oskel::HashFileOnce(filename));
}

std::string Ttools::GetFileSHA1Hash(const std::string& filename) {
  return oskel::SHA1Text(oskel::HashFileOnce(filename));
}

std::string Ttools::GetFileSHA256Hash(const std::string& filename) {
  return oskel::SHA256Text(oskel::HashFileOnce(filename));
}
