#include "service/URestAPI.h"

#include "service/http_post.h"
#include "tools/log.h"

TRestAPI::TRestAPI(TRestSettings settings)
    : settings_(std::move(settings)), client_(std::make_unique<THttpClient>()) {}

TRestAPI::~TRestAPI() = default;

void TRestAPI::CloseConnection() { client_->Close(); }

TRestResult TRestAPI::CallAPI(const std::string& url, const std::string& parameter, TRestMethod) {
  TRestResult r;
  try {
    r = client_->Post(url, parameter, settings_, aborted_);
  } catch (const std::exception& e) {
    r = {false, 0, e.what(), ""};
  }
  if (!r.ok && !CredentialsRefused(r)) oskel::Log("Call API err: " + r.error);
  return r;
}
