// Builds without file facts (the portable core on its own): every operation gives its failure
// value.
#include "monitors/file/UFileHelp.h"
#include "monitors/file/file_help_guard.h"

std::string TFileHelp::GetFileOwner(const std::string&) { return ""; }
std::string TFileHelp::GetFileGroupOwner(const std::string&) { return ""; }
std::string TFileHelp::GetFilePermissions(const std::string&) { return ""; }
std::string TFileHelp::GetMimeType(const std::string&) { return kUnknownMime; }
std::string TFileHelp::getcreatetime(const std::string&) { return ""; }
std::string TFileHelp::GetFileOrganization(const std::string&) { return ""; }
