#include <zlib.h>

#include <climits>

#include "service/gzip.h"

namespace oskel {

Status GzipCompress(std::string_view in, std::string* out) {
  if (in.size() > UINT_MAX) return Status::Error("the body is too large to compress");
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Status::Error("cannot start the gzip compressor");
  }
  std::string buffer(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(buffer.data());
  z.avail_out = static_cast<uInt>(buffer.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = buffer.size() - z.avail_out;
  deflateEnd(&z);
  // deflateBound leaves room for the whole stream: one call finishes it.
  if (rc != Z_STREAM_END) return Status::Error("gzip compression failed");
  buffer.resize(written);
  *out = std::move(buffer);
  return Status::Ok();
}

}  // namespace oskel
