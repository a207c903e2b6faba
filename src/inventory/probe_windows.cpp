// Winsock probes of the local address towards a host: a TCP connection that opens and closes
// unused, and the route a connected UDP socket picks (nothing sent).
#include "tools/windows.h"
// clang-format off
#include <ws2tcpip.h>
// clang-format on

#include "inventory/facts_windows.h"

namespace oskel::inventory {

namespace {

struct TSocketTraits {
  using Value = SOCKET;
  static Value Empty() { return INVALID_SOCKET; }
  static bool IsValid(Value v) { return v != INVALID_SOCKET; }
  static void Close(Value v) { ::closesocket(v); }
};
using TSocket = win::TOwned<TSocketTraits>;

// Winsock for the life of the process, started on first use.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

bool Resolve(const std::string& host, int port, int socktype, sockaddr_in* out) {
  if (!WinsockReady() || host.empty() || port <= 0 || port > 65535) return false;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return false;
  }
  *out = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  return true;
}

std::string LocalAddress(SOCKET s) {
  sockaddr_in local = {};
  int len = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return "";
  return text;
}

}  // namespace

std::string TcpProbeLocalAddressWin(const std::string& host, int port, int timeout_ms) {
  sockaddr_in peer;
  if (!Resolve(host, port, SOCK_STREAM, &peer)) return "";
  TSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!s) return "";
  u_long nonblocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return "";
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    return "";
  }
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s.get(), &writable);
  FD_SET(s.get(), &failed);
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Winsock reports a refused connection in the exception set, not the write set.
  if (::select(0, nullptr, &writable, &failed, &tv) <= 0 || FD_ISSET(s.get(), &failed) ||
      !FD_ISSET(s.get(), &writable)) {
    return "";
  }
  return LocalAddress(s.get());
}

std::string UdpRouteLocalAddressWin(const std::string& host, int port) {
  sockaddr_in peer;
  if (!Resolve(host, port, SOCK_DGRAM, &peer)) return "";
  TSocket s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!s) return "";
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return "";
  return LocalAddress(s.get());
}

}  // namespace oskel::inventory
