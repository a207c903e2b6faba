// The local address towards a host: a TCP connection opened and closed unused, or the route the
// kernel picks for a connected UDP socket (connect on a datagram socket sends nothing).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "inventory/facts_linux.h"

namespace oskel::inventory {

namespace {

// Owns one descriptor and closes it when it leaves scope, so each early return in the probes
// releases its socket; copying is deleted so no descriptor is closed twice.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using TAddrInfo = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Asks getaddrinfo for IPv4 addresses only; a failed lookup gives an empty holder, which the
// callers test before using ai_addr, and only the first result is used.
TAddrInfo Resolve(const std::string& host, int port, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) found = nullptr;
  return TAddrInfo(found, &freeaddrinfo);
}

std::string LocalAddressOf(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  if (local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY)) return "";
  char buf[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) return "";
  return buf;
}

// Waits until the non-blocking connect on `fd` ends; true when it connected.
bool AwaitConnect(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a poll interrupted by a signal retries only for the time left:
  // with 1000 ms and an interrupt at 300 ms, it waits at most about 700 ms more.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    // A refused connect also makes the socket writable, so SO_ERROR must be zero for the
    // connection to count as open.
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
}

}  // namespace

std::string TcpProbeLocalAddress(const std::string& host, int port, int timeout_ms) {
  TAddrInfo target = Resolve(host, port, SOCK_STREAM);
  if (!target) return "";
  TFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return "";
  // A connect that finishes at once returns 0 and skips the wait.
  if (connect(fd.get(), target->ai_addr, target->ai_addrlen) != 0) {
    if (errno != EINPROGRESS || !AwaitConnect(fd.get(), timeout_ms)) return "";
  }
  return LocalAddressOf(fd.get());
}

std::string UdpRouteLocalAddress(const std::string& host, int port) {
  TAddrInfo target = Resolve(host, port, SOCK_DGRAM);
  if (!target) return "";
  TFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return "";
  // Connecting a datagram socket only fixes its route and local address; nothing is sent.
  if (connect(fd.get(), target->ai_addr, target->ai_addrlen) != 0) return "";
  return LocalAddressOf(fd.get());
}

}  // namespace oskel::inventory
