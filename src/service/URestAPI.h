// The collector call: one POST of a UTF-8 JSON body.
#pragma once

#include <atomic>
#include <string>

struct TRestSettings {
  long connect_timeout_ms = 10000;
  long read_timeout_ms = 30000;
};

enum class TRestMethod { Post };

// The result of a call: ok when the collector answered 2xx.
struct TRestResult {
  bool ok = false;
  long status = 0;        // the HTTP status, 0 when no answer came
  std::string error;      // why the call failed, for the log line
  std::string body;       // the reply body (not read by the upload)
};

class TRestAPI {
 public:
  explicit TRestAPI(TRestSettings settings = {}) : settings_(settings) {}
  virtual ~TRestAPI() = default;
  // POSTs `parameter` with Content-Type application/json to `url` (whatever `method` holds).
  // A failure is logged as "Call API err: <reason>". Never throws.
  virtual TRestResult CallAPI(const std::string& url, const std::string& parameter,
                              TRestMethod method);
  // From any thread: the call in progress ends at once, unanswered ("the sensor is stopping"),
  // and every later call fails at once. For a stop of the service.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }

 protected:
  TRestSettings settings_;
  std::atomic<bool> aborted_{false};
};
