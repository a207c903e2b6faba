/*
 * Runs small HTTP servers on loopback for tests. TLoopbackServer accepts one connection on a
 * system-chosen port and reads one request up to its Content-Length. It stores the request under a
 * lock shared by every instance and wakes Wait, then either answers with its status or holds the
 * connection unanswered until it is destroyed. TKeepAliveServer serves many connections and
 * pipelined requests from one select loop, answering each with 200 and counting connections and
 * requests. ClosedLoopbackPort returns a port that was just freed, and a function-local static
 * starts Winsock before any socket is made.
 */
#include "windows/loopback_server.h"

#include "tools/windows.h"
// After the gateway:
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace oskel::test {

namespace {

// One mutex and condition variable serve every TLoopbackServer. notify_all wakes all waiters, and
// each one rechecks only its own done_.
std::mutex g_lock;
std::condition_variable g_received;

// Casting through unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The zeroed address leaves port 0, so bind takes any free port, and getsockname reads it back
// into *port. On any failure the socket is closed, INVALID_SOCKET is returned and *port is left
// untouched.
SOCKET ListenOnLoopback(uint16_t* port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 4) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin_port);
  return s;
}

struct TWinsock {
  TWinsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
};

}  // namespace

// If listening fails, the constructor returns before the event and thread are made, leaving
// listener_ and stop_event_ at their defaults. The stop event is manual-reset and starts unset.
TLoopbackServer::TLoopbackServer(int status, TMode mode) : status_(status), mode_(mode) {
  static TWinsock winsock;  // for the life of the test program
  SOCKET s = ListenOnLoopback(&port_);
  if (s == INVALID_SOCKET) return;
  listener_ = static_cast<uintptr_t>(s);
  stop_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this] { Serve(); });
}

// The order matters. Setting the event releases a Silent server's wait, and closing the listener
// ends an accept still blocked. The event handle is closed only after the join, since Serve may
// still be waiting on it.
TLoopbackServer::~TLoopbackServer() {
  if (stop_event_ != nullptr) ::SetEvent(static_cast<HANDLE>(stop_event_));
  if (listener_ != kNoSocket) ::closesocket(static_cast<SOCKET>(listener_));  // ends an accept
  if (thread_.joinable()) thread_.join();
  if (stop_event_ != nullptr) ::CloseHandle(static_cast<HANDLE>(stop_event_));
}

std::string TLoopbackServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns received_, which is true only when a full header block arrived. If done_ is not set
// within 30 s, it returns false with whatever request_ holds.
bool TLoopbackServer::Wait(TReceivedRequest* out) {
  std::unique_lock<std::mutex> l(g_lock);
  // Bounded so a broken transport fails the test instead of hanging it.
  g_received.wait_for(l, std::chrono::seconds(30), [this] { return done_; });
  *out = request_;
  return received_;
}

// Scans CRLF-separated lines for one that starts with the name and a colon, ignoring case. Leading
// blanks of the value are dropped and trailing ones kept, so "content-length:  12" gives "12" for
// Content-Length. A missing header gives "".
std::string TLoopbackServer::Header(const TReceivedRequest& r, const std::string& name) {
  const std::string want = Lower(name) + ":";
  size_t at = 0;
  while (at < r.headers.size()) {
    size_t end = r.headers.find("\r\n", at);
    if (end == std::string::npos) end = r.headers.size();
    std::string line = r.headers.substr(at, end - at);
    if (Lower(line).rfind(want, 0) == 0) {
      std::string value = line.substr(want.size());
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    at = end + 2;
  }
  return "";
}

void TLoopbackServer::Serve() {
  // Serves exactly one connection. A failed accept, as when the destructor closes the listener,
  // still sets done_, so Wait returns false at once.
  SOCKET client = ::accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
  if (client == INVALID_SOCKET) {
    std::lock_guard<std::mutex> g(g_lock);
    done_ = true;
    g_received.notify_all();
    return;
  }
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t need = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        TReceivedRequest probe;
        probe.headers = data.substr(0, header_end);
        std::string length = Header(probe, "Content-Length");
        // need is the full request size: with the blank line found at offset 100 and a
        // Content-Length of 5, need is 100 + 4 + 5 = 109 bytes.
        need = header_end + 4 + (length.empty() ? 0 : std::stoul(length));
      }
    }
    if (header_end != std::string::npos && data.size() >= need) break;
    int n = ::recv(client, buf, sizeof buf, 0);
    // A closed or failed connection ends the read with whatever has arrived. Without a header end,
    // nothing is marked received.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    request_.raw = data;
    done_ = true;
    if (header_end != std::string::npos) {
      size_t first = data.find("\r\n");
      request_.request_line = data.substr(0, first);
      // The request line ends at the first CRLF, and the headers run from after it up to the blank
      // line. The body is everything after that, including any bytes beyond Content-Length.
      request_.headers =
          data.substr(first + 2, header_end > first + 2 ? header_end - first - 2 : 0);
      request_.body = data.substr(header_end + 4);
      received_ = true;
    }
  }
  g_received.notify_all();
  // In Silent mode the connection stays open with no answer until the destructor sets the stop
  // event.
  if (mode_ == TMode::Silent) {
    ::WaitForSingleObject(static_cast<HANDLE>(stop_event_), INFINITE);
  } else {
    std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Test\r\n";
    // Redirect statuses add a Location header, and 204 and 304 go out without a body. Every other
    // status sends the two-byte body ok. Shutting the send side marks the end of the answer.
    if (status_ >= 300 && status_ < 400) answer += "Location: /moved\r\n";
    const bool no_body = status_ == 204 || status_ == 304;
    answer +=
        no_body ? "Content-Length: 0\r\n" : "Content-Type: text/plain\r\nContent-Length: 2\r\n";
    answer += "Connection: close\r\n\r\n";
    if (!no_body) answer += "ok";
    ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
    ::shutdown(client, SD_SEND);
  }
  ::closesocket(client);
}

// There is no stop event: the destructor sets stop_, which the select loop sees within 50 ms. The
// listener is closed only after the join, so select never waits on a closed socket.
TKeepAliveServer::TKeepAliveServer() {
  static TWinsock winsock;
  SOCKET s = ListenOnLoopback(&port_);
  if (s == INVALID_SOCKET) return;
  listener_ = static_cast<uintptr_t>(s);
  thread_ = std::thread([this] { Serve(); });
}

TKeepAliveServer::~TKeepAliveServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ != kNoSocket) ::closesocket(static_cast<SOCKET>(listener_));
}

std::string TKeepAliveServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TKeepAliveServer::Serve() {
  struct RClient {
    SOCKET socket;
    std::string data;  // what came and is not answered yet
  };
  std::vector<RClient> clients;
  const SOCKET listener = static_cast<SOCKET>(listener_);
  while (!stop_) {
    // exchange resets close_all_ as it reads it, so a single setting drops every open client once.
    if (close_all_.exchange(false)) {
      for (RClient& c : clients) ::closesocket(c.socket);
      clients.clear();
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    for (const RClient& c : clients) FD_SET(c.socket, &readable);
    timeval wait{0, 50 * 1000};  // looks at stop_ this often
    // A timeout or error loops back to check stop_ again. Winsock ignores select's first argument.
    if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    if (FD_ISSET(listener, &readable)) {
      SOCKET s = ::accept(listener, nullptr, nullptr);
      if (s != INVALID_SOCKET) {
        clients.push_back({s, ""});
        ++connections_;
      }
    }
    for (size_t i = 0; i < clients.size();) {
      RClient& c = clients[i];
      if (FD_ISSET(c.socket, &readable)) {
        char buf[65536];
        const int n = ::recv(c.socket, buf, sizeof buf, 0);
        // A closed or failed client is erased without advancing i, so the next client moves into
        // slot i and is handled in this same pass.
        if (n <= 0) {
          ::closesocket(c.socket);
          clients.erase(clients.begin() + static_cast<long>(i));
          continue;
        }
        c.data.append(buf, static_cast<size_t>(n));
      }
      // Every whole request (headers and a Content-Length body) gets its answer.
      for (;;) {
        const size_t header_end = c.data.find("\r\n\r\n");
        if (header_end == std::string::npos) break;
        TReceivedRequest probe;
        probe.headers = c.data.substr(0, header_end);
        const std::string length = TLoopbackServer::Header(probe, "Content-Length");
        const size_t need = header_end + 4 + (length.empty() ? 0 : std::stoul(length));
        if (c.data.size() < need) break;
        // Each whole request is cut from the front of data and answered. Several pipelined
        // requests arriving in one read each get an answer, and a partial one waits for more
        // bytes.
        c.data.erase(0, need);
        ++requests_;
        static const std::string kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
        ::send(c.socket, kAnswer.data(), static_cast<int>(kAnswer.size()), 0);
      }
      ++i;
    }
  }
  for (RClient& c : clients) ::closesocket(c.socket);
}

// Listens and closes at once, returning a port that nothing listens on. port stays 0 if listening
// failed.
uint16_t ClosedLoopbackPort() {
  static TWinsock winsock;
  uint16_t port = 0;
  SOCKET s = ListenOnLoopback(&port);
  if (s != INVALID_SOCKET) ::closesocket(s);
  return port;
}

}  // namespace oskel::test
