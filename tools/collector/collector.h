// oskel-collector: a small collector to try the sensor against and to test the upload with.
//
// POST /api/events/add with a JSON array body: 200, each element appended as one line to the
// output file (and the whole body as one line to the bodies file, when given). Any other request,
// or a body that is not a JSON array: 400. Faults for tests, counted over all requests in arrival
// order: the next `drop` requests have their connection closed before any answer, the next
// `fail_500` requests after those are answered 500 without recording anything, and every answer
// may be delayed by `delay_ms`.
//
// For a fleet's tests: with a token every request must carry "Authorization: Bearer <token>"
// (401 otherwise, before the body is read); a gzip body ("Content-Encoding: gzip") is taken
// unless `refuse_gzip` (415); with a certificate and key it serves https, and with a client CA it
// asks every client for a certificate that CA signed (mutual TLS).
//
// With `drop_duplicates`, an event whose "event_id" an event kept before had is answered as taken
// but not written, and counted (duplicates()); an event without one is always written. The ids of
// the events already in the output file count as kept, so a restart forgets none.
//
// With `lose_answer_every` N, every Nth request that is taken has its events written and then its
// connection closed before the answer (counted: lost_answers()), as when an answer is lost on the
// way: the client cannot tell it from a request never taken, and sends the events again.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace httplib {
class Server;
}

namespace oskel::collector {

struct RCollectorOptions {
  std::string host = "127.0.0.1";
  int port = 3000;  // 0: any free port
  std::string out;
  std::string bodies;  // "" : not written
  int fail_500 = 0;
  int drop = 0;
  int delay_ms = 0;
  std::string token;  // "" : no Authorization needed
  bool refuse_gzip = false;
  std::string tls_cert, tls_key;  // PEM; both given: https
  std::string tls_client_ca;      // PEM; with tls_cert: clients need a certificate it signed
  bool drop_duplicates = false;
  int lose_answer_every = 0;  // every Nth request that is taken loses its answer; 0: none
};

// The token in `path` with blanks and line breaks around it removed; false when it cannot be
// read or holds none.
bool ReadToken(const std::string& path, std::string* token);

class TCollector {
 public:
  explicit TCollector(RCollectorOptions options);
  ~TCollector();

  // Opens the output files and binds the port. false with `error` set when either fails.
  bool Bind(std::string* error);
  int port() const { return port_; }
  // Serves until Stop. Returns false when the server ends with an error.
  bool Serve();
  // Any thread (not a signal handler).
  void Stop();

  long requests() const { return requests_; }
  long events() const { return events_; }  // events written
  long duplicates() const { return duplicates_; }
  long lost_answers() const { return lost_answers_; }
  // Connections requests came on (each client address and port counted once).
  long connections();

 private:
  void Install();

  RCollectorOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::mutex write_lock_;
  std::FILE* out_ = nullptr;
  std::FILE* bodies_ = nullptr;
  std::atomic<int> drop_left_;
  std::atomic<int> fail_left_;
  std::atomic<long> requests_{0};
  std::atomic<long> events_{0};
  std::atomic<long> duplicates_{0};
  std::atomic<long> taken_{0};  // requests whose events were written
  std::atomic<long> lost_answers_{0};
  std::unordered_set<std::string> kept_ids_;  // guarded by write_lock_
  std::mutex peers_lock_;
  std::set<std::pair<std::string, int>> peers_;  // guarded by peers_lock_
};

// "127.0.0.1:3000" into host and port; false when the port is not 0..65535.
bool ParseListen(const std::string& text, std::string* host, int* port);

}  // namespace oskel::collector
