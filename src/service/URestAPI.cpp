#include "service/URestAPI.h"

#include "service/http_post.h"
#include "tools/log.h"

TRestResult TRestAPI::CallAPI(const std::string& url, const std::string& parameter, TRestMethod) {
  TRestResult r;
  try {
    r = HttpPost(url, parameter, settings_, aborted_);
  } catch (const std::exception& e) {
    r = {false, 0, e.what(), ""};
  }
  if (!r.ok && !CredentialsRefused(r)) oskel::Log("Call API err: " + r.error);
  return r;
}
