// The platform's HTTP transport under TRestAPI: one POST, no logging.
#pragma once

#include <string>

#include "service/URestAPI.h"

// POSTs `body` (UTF-8) with Content-Type application/json. For an https URL TLS 1.2 or better is
// required and the server's certificate is verified. ok only for a 2xx status.
TRestResult HttpPost(const std::string& url, const std::string& body,
                     const TRestSettings& settings);
