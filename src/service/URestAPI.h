// The collector call: one POST of a UTF-8 JSON body.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

struct TRestSettings {
  long connect_timeout_ms = 10000;
  long read_timeout_ms = 30000;
  // Sent as "Authorization: Bearer <token>" when not empty; never logged, never in an error text.
  std::string bearer_token;
  // Mutual TLS and the collector's CA (libcurl only; PEM files): the client certificate and its
  // key, and the CA file that verifies the collector instead of the system's store. "" : none.
  std::string client_cert;
  std::string client_key;
  std::string ca_file;
  // WinHTTP only: the SHA-1 thumbprint (40 hex digits) of the client certificate in the machine's
  // personal store (LocalMachine\My), presented to an https collector. "" : none.
  std::string client_cert_thumbprint;
  // The body goes gzip-compressed with "Content-Encoding: gzip" (libcurl only).
  bool gzip = false;
};

enum class TRestMethod { Post };

// The result of a call: ok when the collector answered 2xx.
struct TRestResult {
  bool ok = false;
  long status = 0;        // the HTTP status, 0 when no answer came
  std::string error;      // why the call failed, for the log line
  std::string body;       // the reply body (not read by the upload)
};

// Why the collector (or a TLS front before it) refuses the sensor's credentials: "HTTP 401",
// "HTTP 403", or, for a front that asked for a client certificate and got none or one it does not
// trust, "HTTP 400: " and what its answer says (nginx completes the handshake either way and
// answers 400 with a page whose title names the certificate: "No required SSL certificate was
// sent", "The SSL certificate error"; 495 and 496 are its own codes for them). "" when the answer
// is no such refusal. Nothing is wrong with the events then: they wait for credentials it accepts.
std::string CredentialsRefusal(const TRestResult& r);
inline bool CredentialsRefused(const TRestResult& r) { return !CredentialsRefusal(r).empty(); }

class THttpClient;

class TRestAPI {
 public:
  explicit TRestAPI(TRestSettings settings = {});
  virtual ~TRestAPI();
  // POSTs `parameter` with Content-Type application/json to `url` (whatever `method` holds).
  // A failure is logged as "Call API err: <reason>", except a refusal of the credentials (401,
  // 403), which the upload reports once per change. Never throws. The connection stays open for
  // the next call until CloseConnection (THttpClient), so the batches of a drain share one. Calls
  // are not made at once.
  virtual TRestResult CallAPI(const std::string& url, const std::string& parameter,
                              TRestMethod method);
  // From any thread: the call in progress ends at once, unanswered ("the sensor is stopping"),
  // and every later call fails at once. For a stop of the service.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // Set between calls, on the thread that makes them.
  void SetBearerToken(std::string token) { settings_.bearer_token = std::move(token); }
  // Closes the connection the calls keep open (the next call opens one); on the calls' thread.
  void CloseConnection();
  bool Gzip() const { return settings_.gzip; }
  void SetGzip(bool on) { settings_.gzip = on; }

 protected:
  TRestSettings settings_;
  std::atomic<bool> aborted_{false};

 private:
  std::unique_ptr<THttpClient> client_;
};
