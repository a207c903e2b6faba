// The platform's HTTP transport under TRestAPI: POSTs, no logging.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "service/URestAPI.h"

// A client that keeps its connection to the collector open between posts (HTTP keep-alive) until
// Close, so the batches of one drain go without a new TCP and TLS handshake each. A connection
// the collector closed meanwhile is found out by the transport and replaced by a new one. One
// post at a time: the calls are made on one thread, or not at once.
class THttpClient {
 public:
  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // POSTs `body` (UTF-8) with Content-Type application/json. For an https URL TLS 1.2 or better
  // is required and the server's certificate is verified. ok only for a 2xx status. Once `abort`
  // is set (from any thread) the call gives up within 50 ms, whatever it waits for (a connect,
  // the answer); its error is then kAbortedText, and the connection is dropped.
  TRestResult Post(const std::string& url, const std::string& body, const TRestSettings& settings,
                   const std::atomic<bool>& abort);
  // Closes the open connection (the next post opens a new one): a connection left idle holds a
  // worker of many a collector.
  void Close() { state_.reset(); }

  struct RState;  // the platform's handles

 private:
  std::shared_ptr<RState> state_;
};

// One post on a connection of its own, closed afterwards.
inline TRestResult HttpPost(const std::string& url, const std::string& body,
                            const TRestSettings& settings, const std::atomic<bool>& abort) {
  THttpClient client;
  return client.Post(url, body, settings, abort);
}

inline constexpr char kAbortedText[] = "the sensor is stopping";
