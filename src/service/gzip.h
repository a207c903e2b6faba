// Request bodies in gzip form (RFC 1952), for a collector that takes "Content-Encoding: gzip".
// Built where zlib is (Linux); the Windows build has no zlib and sends bodies plain.
#pragma once

#include <string>
#include <string_view>

#include "tools/status.h"

namespace oskel {

// `in` as one gzip member at zlib's default level.
Status GzipCompress(std::string_view in, std::string* out);

}  // namespace oskel
