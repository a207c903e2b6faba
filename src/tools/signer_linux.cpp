// Linux executables carry no Authenticode signature: every file has the signer "none".
#include "tools/Utools.h"

std::string Ttools::GetFileSigner(const std::string&) { return "none"; }
