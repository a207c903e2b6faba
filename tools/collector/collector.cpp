/*
 * A test HTTP(S) collector built on httplib. The constructor builds a plain or TLS server from the
 * options. Bind loads the event ids already in the output file, opens the output files and binds
 * the port, and Serve then runs until Stop. Every request first passes a pre-routing handler that
 * counts it, records its peer, applies the delay, the injected drop and the token and gzip checks.
 * POSTs to the events path that get through are split into element lines, filtered for duplicates
 * and appended under write_lock_, which guards the id set and both files across the server's
 * worker threads.
 */
#include "collector.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "json_elements.h"

namespace oskel::collector {

namespace {

constexpr const char* kEventsPath = "/api/events/add";
// 64 MiB; the library refuses larger bodies before any handler sees them.
constexpr size_t kMaxBodyBytes = 64 << 20;
constexpr size_t kKeepAliveRequests = 1000;
constexpr time_t kKeepAliveSeconds = 1;

// Takes one from `counter` when it is positive.
bool TakeOne(std::atomic<int>& counter) {
  // A plain load and decrement would let two workers both see 1 and both take it. On failure
  // compare_exchange_weak writes the current value into left and the loop retries, so the counter
  // never drops below 0. With drop 2 and three concurrent requests, exactly two are dropped.
  int left = counter.load();
  while (left > 0) {
    if (counter.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

int PortOf(const sockaddr_storage& a) {
  // Ports are stored in network byte order, hence ntohs. The reinterpret_cast is read only after
  // ss_family has selected the matching layout.
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The server library hands handlers no socket: the connection of `req` is found among this
// process's sockets by its two ports and shut down, so the client gets no answer at all.
void CloseConnectionOf(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Names that do not parse fully as a number, such as "." and "..", are skipped, and so is the
    // descriptor this DIR itself holds.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    // Non-socket descriptors and unconnected sockets, the listener included, fail getpeername
    // above, so only connected sockets get this far.
    if (PortOf(local) == req.local_port && PortOf(peer) == req.remote_port) {
      // shutdown rather than close: the descriptor stays valid for the server thread that still
      // holds it, while the client sees the connection end with no response.
      shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
  }
  closedir(dir);
}

void Answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

}  // namespace

bool ParseListen(const std::string& text, std::string* host, int* port) {
  const size_t colon = text.rfind(':');
  // The last colon splits host from port, so "[::1]:8080" gives host "::1" once the brackets are
  // stripped below. An empty host or empty port is refused.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string digits = text.substr(colon + 1);
  // At most five digits keeps stoi from overflowing. "70000" passes here and is refused by the
  // range check, while "0" is accepted.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int p = std::stoi(digits);
  if (p > 65535) return false;
  *host = text.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  *port = p;
  return true;
}

bool ReadToken(const std::string& path, std::string* token) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Reads the whole file. Spaces, tabs and line breaks are cut only at the two ends, so "abc\n"
  // gives "abc", and a file of blanks only gives false.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  *token = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
  return true;
}

namespace {

std::unique_ptr<httplib::Server> MakeServer(const RCollectorOptions& o) {
  // An empty certificate path means plain HTTP. An empty client CA passes null, so clients are
  // then not asked for a certificate.
  if (o.tls_cert.empty()) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(
      o.tls_cert.c_str(), o.tls_key.c_str(),
      o.tls_client_ca.empty() ? nullptr : o.tls_client_ca.c_str());
}

}  // namespace

// options_ is declared before server_ and the counters, so their initializers already read the
// moved-in options. drop_left_ and fail_left_ are then used up in arrival order by TakeOne.
TCollector::TCollector(RCollectorOptions options)
    : options_(std::move(options)),
      server_(MakeServer(options_)),
      drop_left_(options_.drop),
      fail_left_(options_.fail_500) {}

TCollector::~TCollector() {
  if (out_) std::fclose(out_);
  if (bodies_) std::fclose(bodies_);
}

bool TCollector::Bind(std::string* error) {
  // Ids are read before the file is opened for appending, so events kept before a restart still
  // count as duplicates. A missing file just gives no ids.
  if (options_.drop_duplicates) {
    std::ifstream kept(options_.out, std::ios::binary);
    for (std::string line; std::getline(kept, line);) {
      const std::string id = EventIdOf(line);
      if (!id.empty()) kept_ids_.insert(id);
    }
  }
  out_ = std::fopen(options_.out.c_str(), "ab");
  if (!out_) {
    *error = "cannot write " + options_.out;
    return false;
  }
  if (!options_.bodies.empty()) {
    bodies_ = std::fopen(options_.bodies.c_str(), "ab");
    if (!bodies_) {
      *error = "cannot write " + options_.bodies;
      return false;
    }
  }
  // is_valid is false for an SSLServer whose certificate or key could not be loaded; a plain
  // Server always passes.
  if (!server_->is_valid()) {
    *error = "cannot serve https with " + options_.tls_cert + " and " + options_.tls_key;
    return false;
  }
  // Handlers are installed before binding, so the first accepted connection already goes through
  // them.
  Install();
  if (options_.port == 0) {
    // bind_to_any_port returns the port it picked, or a negative value on failure, which the check
    // below catches.
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    return false;
  }
  return true;
}

// The lock is needed because workers insert into peers_ while this reads it. Entries are distinct
// (address, port) pairs, so several keep-alive requests on one connection count once.
long TCollector::connections() {
  std::lock_guard<std::mutex> g(peers_lock_);
  return static_cast<long>(peers_.size());
}

bool TCollector::Serve() { return server_->listen_after_bind(); }

void TCollector::Stop() { server_->stop(); }

void TCollector::Install() {
  server_->set_payload_max_length(kMaxBodyBytes);
  // A sensor's drain posts its batches on one connection, as nginx lets it by default. An idle
  // connection holds one of the server's few workers, and its stop waits for it: it is closed
  // after a second (a drain posts its next batch at once).
  server_->set_keep_alive_max_count(kKeepAliveRequests);
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  // An answer goes in two writes (head, body): on a connection kept open, Nagle's algorithm
  // would hold the second until the client's delayed ACK, 40 ms a request (nginx sets it too).
  server_->set_tcp_nodelay(true);
  // Faults come before the body is read, so a dropped request ends mid-request.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Counted before any fault, so dropped, refused and failed requests all show up in requests().
    ++requests_;
    {
      std::lock_guard<std::mutex> g(peers_lock_);
      peers_.emplace(req.remote_addr, req.remote_port);
    }
    if (options_.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));
    }
    // A drop comes before the token and gzip checks. The status set here never reaches the client,
    // because its connection is already shut down.
    if (TakeOne(drop_left_)) {
      CloseConnectionOf(req);
      res.status = 500;
      return httplib::Server::HandlerResponse::Handled;
    }
    // The header must match exactly, so "bearer <token>" or an extra space fails.
    if (!options_.token.empty() &&
        req.get_header_value("Authorization") != "Bearer " + options_.token) {
      res.set_header("WWW-Authenticate", "Bearer");
      Answer(res, 401, "{\"error\":\"a valid bearer token is required\"}");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (options_.refuse_gzip && req.get_header_value("Content-Encoding") == "gzip") {
      Answer(res, 415, "{\"error\":\"gzip bodies are not taken\"}");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Unhandled passes the request on to routing and body reading.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Post(kEventsPath, [this](const httplib::Request& req, httplib::Response& res) {
    // Injected failures are taken before parsing, so a failed request writes nothing even when its
    // body is valid.
    if (TakeOne(fail_left_)) return Answer(res, 500, "{\"error\":\"injected failure\"}");
    std::optional<std::vector<std::string>> lines = ArrayElementLines(req.body);
    if (!lines) return Answer(res, 400, "{\"error\":\"the body is not a JSON array\"}");
    long written = 0;
    {
      // One lock covers the id set and both files, so the lines of one request stay together and
      // never interleave with another request's.
      std::lock_guard<std::mutex> g(write_lock_);
      for (const std::string& line : *lines) {
        if (options_.drop_duplicates) {
          const std::string id = EventIdOf(line);
          // insert().second is false for an id already kept. Ids are added as they go, so two
          // equal ids in one body keep only the first.
          if (!id.empty() && !kept_ids_.insert(id).second) continue;
        }
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fputc('\n', out_);
        ++written;
      }
      std::fflush(out_);
      if (bodies_) {
        std::fwrite(req.body.data(), 1, req.body.size(), bodies_);
        std::fputc('\n', bodies_);
        std::fflush(bodies_);
      }
    }
    events_ += written;
    // With 5 elements of which 2 have known ids, written is 3 and dropped is 2, and the answer
    // still reports accepted 5.
    const long dropped = static_cast<long>(lines->size()) - written;
    duplicates_ += dropped;
    // taken_ counts only the requests that reach this point. With lose_answer_every 3, the 3rd,
    // 6th, and so on have their events written and counted, then lose their answer.
    if (options_.lose_answer_every > 0 && ++taken_ % options_.lose_answer_every == 0) {
      ++lost_answers_;
      CloseConnectionOf(req);
      res.status = 500;  // never sent: the connection is gone
      return;
    }
    std::string answer = "{\"accepted\":" + std::to_string(lines->size());
    if (options_.drop_duplicates) answer += ",\"duplicates\":" + std::to_string(dropped);
    Answer(res, 200, answer + "}");
  });
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    Answer(res, 400, "{\"error\":\"only POST /api/events/add is served\"}");
  };
  // The same Handler is reused for every method. It is registered after the POST route because
  // routes are matched in registration order, and ".*" would otherwise catch the events path.
  const httplib::Server::Handler refuse_handler = refuse;
  server_->Get(".*", refuse_handler);
  server_->Post(".*", refuse_handler);
  server_->Put(".*", refuse_handler);
  server_->Patch(".*", refuse_handler);
  server_->Delete(".*", refuse_handler);
  server_->Options(".*", refuse_handler);
}

}  // namespace oskel::collector
