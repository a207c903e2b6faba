// A one-request HTTP listener on 127.0.0.1 for the transport tests: it accepts one connection,
// reads one request (headers and a Content-Length body), answers with a fixed status, and keeps
// what it received.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace oskel::test {

struct TReceivedRequest {
  std::string request_line;  // "POST /api/events/add HTTP/1.1"
  std::string headers;       // the header block, CR LF separated, as sent
  std::string body;
  std::string raw;  // every byte the connection brought, parsed or not
};

class TLoopbackServer {
 public:
  enum class TMode {
    Answer,  // answer `status` with a short body
    Silent,  // read the request and never answer (until the server is destroyed)
  };
  // Listens on 127.0.0.1 on a free port and serves one request on a thread of its own.
  explicit TLoopbackServer(int status, TMode mode = TMode::Answer);
  ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  bool listening() const { return listener_ != kNoSocket; }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const;
  // Waits until the connection has been read; false when it brought no HTTP request. `out` gets
  // what came either way (see raw).
  bool Wait(TReceivedRequest* out);
  // The value of header `name` (case-insensitive); "" when absent.
  static std::string Header(const TReceivedRequest& r, const std::string& name);

 private:
  static constexpr uintptr_t kNoSocket = ~uintptr_t{0};
  void Serve();

  int status_;
  TMode mode_;
  uintptr_t listener_ = kNoSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  bool done_ = false;
  bool received_ = false;
  TReceivedRequest request_;
  void* stop_event_ = nullptr;
};

// A listener on 127.0.0.1 that answers 200 to every request on every connection and keeps each
// connection open for the next request (HTTP/1.1 keep-alive), counting both; CloseConnections
// ends the open ones, as a collector that restarts does.
class TKeepAliveServer {
 public:
  TKeepAliveServer();
  ~TKeepAliveServer();
  TKeepAliveServer(const TKeepAliveServer&) = delete;
  TKeepAliveServer& operator=(const TKeepAliveServer&) = delete;

  bool listening() const { return listener_ != kNoSocket; }
  std::string Url(const std::string& path) const;
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  void CloseConnections() { close_all_ = true; }

 private:
  static constexpr uintptr_t kNoSocket = ~uintptr_t{0};
  void Serve();

  uintptr_t listener_ = kNoSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_all_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
uint16_t ClosedLoopbackPort();

}  // namespace oskel::test
