// Builds without a transport (the portable core on its own).
#include "service/http_post.h"

struct THttpClient::RState {};

THttpClient::THttpClient() = default;
THttpClient::~THttpClient() = default;

TRestResult THttpClient::Post(const std::string&, const std::string&, const TRestSettings&,
                              const std::atomic<bool>&) {
  return {false, 0, "this build has no HTTP transport", ""};
}
