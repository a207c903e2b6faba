// A build of the portable core alone (OSKEL_CORE_ONLY) cannot tell who writes a file.
#include "tools/file_writers.h"

namespace oskel {

TFileWriters ProbeFileWriters(const std::string&) { return TFileWriters::kUnknown; }

}  // namespace oskel
