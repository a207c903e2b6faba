/*
 * Posts collector calls through one kept-open HTTP client, turning a thrown exception into a
 * failed result, and logs failures other than credential refusals. CredentialsRefusal reads a
 * failed answer's status and, for a 400, the HTML page title that PageTitle extracts.
 */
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
    // A throw becomes a failed result with status 0 and the exception's text, so CallAPI never
    // throws.
    r = {false, 0, e.what(), ""};
  }
  if (!r.ok && !CredentialsRefused(r)) oskel::Log("Call API err: " + r.error);
  return r;
}

namespace {

// The <title> of an HTML answer, its leading status number dropped, cut to 100 characters of
// printable ASCII (it goes into a log line); "" when there is none.
std::string PageTitle(const std::string& body) {
  const size_t open = body.find("<title>");
  if (open == std::string::npos) return "";
  // 7 skips the length of "<title>".
  const size_t from = open + 7;
  const size_t close = body.find("</title>", from);
  if (close == std::string::npos) return "";
  std::string title;
  for (size_t i = from; i < close && title.size() < 100; ++i) {
    const char c = body[i];
    if (c >= 0x20 && c < 0x7f) title += c;
  }
  // "400 The SSL certificate error" gives "The SSL certificate error"; a title of only digits and
  // spaces gives "".
  const size_t text = title.find_first_not_of("0123456789 ");
  return text == std::string::npos ? "" : title.substr(text);
}

}  // namespace

std::string CredentialsRefusal(const TRestResult& r) {
  if (r.ok) return "";
  if (r.status == 401 || r.status == 403) return "HTTP " + std::to_string(r.status);
  const std::string title = PageTitle(r.body);
  const bool names_certificate = title.find("SSL certificate") != std::string::npos;
  // A plain 400 counts only when the page title names an SSL certificate.
  if (r.status == 495 || r.status == 496 || (r.status == 400 && names_certificate)) {
    return "HTTP " + std::to_string(r.status) + (title.empty() ? "" : ": " + title);
  }
  return "";
}
