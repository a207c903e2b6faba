// The platform's HTTP transport under TRestAPI: one POST, no logging.
#pragma once

#include <string>

#include "service/URestAPI.h"

// POSTs `body` (UTF-8) with Content-Type application/json. For an https URL TLS 1.2 or better is
// required and the server's certificate is verified. ok only for a 2xx status. Once `abort` is
// set (from any thread) the call gives up within 50 ms, whatever it waits for (a connect, the
// answer); its error is then kAbortedText.
TRestResult HttpPost(const std::string& url, const std::string& body, const TRestSettings& settings,
                     const std::atomic<bool>& abort);

inline constexpr char kAbortedText[] = "the sensor is stopping";
