// The collector transport on Linux: libcurl, driven through its multi interface so that the wait
// for the network is cut into short polls and a stop is seen within one of them. The multi handle
// owns the pool of open connections, so it lives as long as the client: a post finds the
// connection of the one before it there (libcurl checks that it is still up, and a reused
// connection that the collector closed before the request got through is replaced by a new one).
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "service/gzip.h"
#include "service/http_post.h"

namespace {

// The reply is not read by the upload; a collector that answers endlessly is drained, not stored.
constexpr size_t kMaxReplyBytes = 1 << 20;
// How often a transfer waiting on the network looks at the abort flag.
constexpr int kAbortCheckMs = 50;

using TCurl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TMulti = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using THeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

size_t KeepReply(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (reply->size() < kMaxReplyBytes) {
    reply->append(data, std::min(bytes, kMaxReplyBytes - reply->size()));
  }
  return bytes;
}

void InitOnce() {
  // curl_global_init is not thread-safe; every later call only needs it done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs the transfer of `c` on `multi` to its end, or until `abort` is set
// (CURLE_ABORTED_BY_CALLBACK, as a progress callback that refused would give).
CURLcode Perform(CURLM* multi, CURL* c, const std::atomic<bool>& abort) {
  if (curl_multi_add_handle(multi, c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  for (int running = 1; running > 0;) {
    if (abort) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK && running > 0) {
      mc = curl_multi_poll(multi, nullptr, 0, kAbortCheckMs, nullptr);
    }
    if (mc != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
  }
  // An easy handle leaves its multi handle before either is cleaned up.
  curl_multi_remove_handle(multi, c);
  return rc;
}

}  // namespace

// The easy handle is never in the multi handle between posts (Perform takes it out), so either
// may go first; the multi handle closes the pooled connections when it goes.
struct THttpClient::RState {
  TMulti multi{nullptr, &curl_multi_cleanup};
  TCurl curl{nullptr, &curl_easy_cleanup};
  // libcurl may write to these during any transfer of the handle; they outlive them all.
  char error[CURL_ERROR_SIZE] = {};
  std::string reply;
};

THttpClient::THttpClient() = default;
THttpClient::~THttpClient() = default;

TRestResult THttpClient::Post(const std::string& url, const std::string& body,
                              const TRestSettings& settings, const std::atomic<bool>& abort) {
  if (abort) return {false, 0, kAbortedText, ""};
  InitOnce();
  TRestResult result;
  if (!state_) {
    auto state = std::make_shared<RState>();
    state->multi.reset(curl_multi_init());
    state->curl.reset(curl_easy_init());
    if (!state->multi || !state->curl) return {false, 0, "cannot create an HTTP client", ""};
    state_ = std::move(state);
  }
  // The body as it goes on the wire.
  std::string packed;
  const std::string* wire = &body;
  if (settings.gzip) {
    const oskel::Status st = oskel::GzipCompress(body, &packed);
    if (!st.ok()) return {false, 0, st.message(), ""};
    wire = &packed;
  }
  // Each append copies its text; a failed one returns null and leaves the list as it was.
  THeaders headers(nullptr, &curl_slist_free_all);
  auto add = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  bool listed = add("Content-Type: application/json");
  if (listed && settings.gzip) listed = add("Content-Encoding: gzip");
  if (listed && !settings.bearer_token.empty()) {
    listed = add("Authorization: Bearer " + settings.bearer_token);
  }
  // No "Expect: 100-continue" round trip before a large batch.
  if (listed) listed = add("Expect:");
  if (!listed) return {false, 0, "cannot create the request headers", ""};

  // Every option is set for each post: a post after a gzip one, or after a token change, sends
  // only its own headers.
  char* error = state_->error;
  error[0] = '\0';
  CURL* c = state_->curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, wire->data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(wire->size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Signals would reach the whole process; time-outs work without them.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
  // libcurl bounds the whole exchange: connecting plus the time given to send and answer.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, settings.connect_timeout_ms + settings.read_timeout_ms);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.client_cert.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, settings.client_cert.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, settings.client_key.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &KeepReply);
  state_->reply.clear();
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state_->reply);

  const CURLcode rc = Perform(state_->multi.get(), c, abort);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  result.body = std::move(state_->reply);
  // The header list goes with this call; the next post sets its own (and its own body).
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    // A transfer cut short leaves its connection in an unknown state: none is kept.
    state_.reset();
    result.ok = false;
    result.error = kAbortedText;
    return result;
  }
  if (rc != CURLE_OK) {
    result.ok = false;
    result.error = curl_easy_strerror(rc);
    if (error[0] != '\0') result.error += std::string(": ") + error;
    return result;
  }
  result.ok = result.status >= 200 && result.status < 300;
  if (!result.ok) result.error = "the collector answered HTTP " + std::to_string(result.status);
  return result;
}
