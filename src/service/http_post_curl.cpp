// The collector transport on Linux: libcurl, driven through its multi interface so that the wait
// for the network is cut into short polls and a stop is seen within one of them.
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

// Runs the transfer of `c` to its end, or until `abort` is set (CURLE_ABORTED_BY_CALLBACK, as a
// progress callback that refused would give).
CURLcode Perform(CURL* c, const std::atomic<bool>& abort) {
  TMulti multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  for (int running = 1; running > 0;) {
    if (abort) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc == CURLM_OK && running > 0) {
      mc = curl_multi_poll(multi.get(), nullptr, 0, kAbortCheckMs, nullptr);
    }
    if (mc != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
  }
  // An easy handle leaves its multi handle before either is cleaned up.
  curl_multi_remove_handle(multi.get(), c);
  return rc;
}

}  // namespace

TRestResult HttpPost(const std::string& url, const std::string& body, const TRestSettings& settings,
                     const std::atomic<bool>& abort) {
  if (abort) return {false, 0, kAbortedText, ""};
  InitOnce();
  TRestResult result;
  TCurl curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {false, 0, "cannot create an HTTP client", ""};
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

  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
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
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);

  const CURLcode rc = Perform(c, abort);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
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
