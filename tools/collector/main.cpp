// oskel-collector --listen 127.0.0.1:3000 --out FILE [--bodies FILE] [--fail-500 N] [--drop N]
//                 [--delay-ms N] [--token-file F] [--refuse-gzip]
//                 [--tls-cert F --tls-key F [--tls-client-ca F]] [--drop-duplicates]
//                 [--lose-answer-every N]
// Prints "oskel-collector: listening on HOST:PORT" once it accepts connections (with port 0 the
// line names the port picked); SIGINT or SIGTERM stops it, and it prints "oskel-collector:
// stopped after R requests, E events, C connections" (with ", D duplicates dropped" when it
// drops them, and ", L answers lost" with --lose-answer-every).
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "collector.h"

int main(int argc, char** argv) {
  oskel::collector::RCollectorOptions options;
  std::string listen = "127.0.0.1:3000";
  CLI::App app{"oskel-collector: accepts the sensor's uploads and writes one event per line"};
  app.add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)");
  app.add_option("--out", options.out, "file the events are appended to, one per line")->required();
  app.add_option("--bodies", options.bodies, "file each accepted request body is appended to");
  app.add_option("--fail-500", options.fail_500, "answer 500 to the next N requests")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--drop", options.drop, "close the connection of the next N requests unanswered")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--delay-ms", options.delay_ms, "wait this long before answering each request")
      ->check(CLI::NonNegativeNumber);
  std::string token_file;
  app.add_option("--token-file", token_file,
                 "require \"Authorization: Bearer <the token in this file>\" (401 otherwise)");
  app.add_flag("--refuse-gzip", options.refuse_gzip,
               "answer 415 to a gzip body (taken and unpacked otherwise)");
  app.add_flag("--drop-duplicates", options.drop_duplicates,
               "keep the first event of each event_id; later ones are counted, not written");
  app.add_option("--lose-answer-every", options.lose_answer_every,
                 "write the events of every Nth request taken, then close its connection unanswered")
      ->check(CLI::NonNegativeNumber);
  CLI::Option* cert = app.add_option("--tls-cert", options.tls_cert, "serve https: PEM certificate");
  CLI::Option* key = app.add_option("--tls-key", options.tls_key, "its PEM private key");
  app.add_option("--tls-client-ca", options.tls_client_ca,
                 "require client certificates signed by this PEM CA (mutual TLS)")
      ->needs(cert);
  cert->needs(key);
  key->needs(cert);
  CLI11_PARSE(app, argc, argv);
  if (!token_file.empty() && !oskel::collector::ReadToken(token_file, &options.token)) {
    std::cerr << "oskel-collector: no token in " << token_file << "\n";
    return 2;
  }
  if (!oskel::collector::ParseListen(listen, &options.host, &options.port)) {
    std::cerr << "oskel-collector: --listen wants HOST:PORT, not \"" << listen << "\"\n";
    return 2;
  }

  // A client that hangs up must not end the process; SIGINT and SIGTERM go to one thread that
  // stops the server (no server call is safe inside a signal handler).
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  oskel::collector::TCollector collector(options);
  std::string error;
  if (!collector.Bind(&error)) {
    std::cerr << "oskel-collector: " << error << "\n";
    return 1;
  }
  std::thread stopper([&collector, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    collector.Stop();
  });

  std::printf("oskel-collector: listening on %s:%d\n", options.host.c_str(), collector.port());
  std::fflush(stdout);
  const bool ok = collector.Serve();
  // Wakes the stopper when the server ended on its own; stopping twice is harmless.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  std::printf("oskel-collector: stopped after %ld requests, %ld events, %ld connections",
              collector.requests(), collector.events(), collector.connections());
  if (options.drop_duplicates) std::printf(", %ld duplicates dropped", collector.duplicates());
  if (options.lose_answer_every > 0) std::printf(", %ld answers lost", collector.lost_answers());
  std::printf("\n");
  return ok ? 0 : 1;
}
