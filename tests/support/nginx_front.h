// Debian's nginx as a TLS front before oskel-collector, for the tests and the fleet bench: started
// on 127.0.0.1 with its own prefix and configuration in a folder of the caller's (pid, error and
// access logs, temporary folders), never the system's service. It asks for a client certificate
// the test CA signed (ssl_verify_client on), checks the bearer token, keeps its default 1 MiB body
// limit and passes the rest to the collector over plain HTTP.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace oskel::test {

// nginx where Debian puts it (root's PATH has it; another user's may not); "" when missing.
inline std::string NginxProgram() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// In `dir`: ca.pem, a server certificate for 127.0.0.1 (server.pem, server.key), the sensor's
// client certificate (client.pem, client.key, owner-only) and one for the same key that another
// CA signed (stranger.pem). EC keys, made in milliseconds by the openssl program. false with its
// output in `why` when it fails.
inline bool MakeFrontCertificates(const std::string& dir, std::string* why) {
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string make =
      "cd '" + dir + "' && openssl req -x509 " + key +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=front-test-ca"
      " && openssl req -x509 " + key +
      " -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=another-ca"
      " && openssl req " + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' >server.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile server.ext"
      " && openssl req " + key + " -keyout client.key -out client.csr -subj /CN=fleet-host"
      " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out client.pem -days 2"
      " && openssl x509 -req -in client.csr -CA other-ca.pem -CAkey other-ca.key"
      " -CAcreateserial -out stranger.pem -days 2"
      " && chmod 600 client.key";
  const std::string out = dir + "/openssl.out";
  if (std::system(("(" + make + ") >'" + out + "' 2>&1").c_str()) == 0) return true;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  *why = "openssl: " + text.str();
  return false;
}

// nginx in the foreground (daemon off), stopped with the object. Request bodies stay in memory
// (its buffer is larger than the body limit), so its workers, which run as nobody under root,
// write no file.
class TNginxFront {
 public:
  // Writes `dir`/nginx.conf: https on 127.0.0.1:`port` with the certificates in `certs`
  // (MakeFrontCertificates), "Authorization: Bearer <token>" required, passed to
  // http://127.0.0.1:`upstream`.
  TNginxFront(std::string program, std::string dir, int port, int upstream,
              const std::string& certs, const std::string& token)
      : program_(std::move(program)), dir_(std::move(dir)), port_(port) {
    const std::string d = dir_;
    std::ofstream(Conf()) << "worker_processes 1;\n"
                             "pid " << d << "/nginx.pid;\n"
                             "events { worker_connections 1024; }\n"
                             "http {\n"
                             "  access_log " << d << "/access.log;\n"
                             "  client_body_buffer_size 2m;\n"
                             "  client_body_temp_path " << d << "/body;\n"
                             "  proxy_temp_path " << d << "/proxy;\n"
                             "  fastcgi_temp_path " << d << "/fastcgi;\n"
                             "  uwsgi_temp_path " << d << "/uwsgi;\n"
                             "  scgi_temp_path " << d << "/scgi;\n"
                             "  server {\n"
                             "    listen 127.0.0.1:" << port << " ssl;\n"
                             "    ssl_certificate " << certs << "/server.pem;\n"
                             "    ssl_certificate_key " << certs << "/server.key;\n"
                             "    ssl_client_certificate " << certs << "/ca.pem;\n"
                             "    ssl_verify_client on;\n"
                             "    location / {\n"
                             "      if ($http_authorization != \"Bearer " << token
                          << "\") { return 401; }\n"
                             "      proxy_pass http://127.0.0.1:" << upstream << ";\n"
                             "    }\n"
                             "  }\n"
                             "}\n";
  }
  ~TNginxFront() { Stop(); }
  TNginxFront(const TNginxFront&) = delete;
  TNginxFront& operator=(const TNginxFront&) = delete;

  // Starts nginx and waits (up to 10 s) until it accepts connections. false, and why, when not.
  bool Start(std::string* why) {
    process_ = std::make_unique<TChildProcess>(
        std::vector<std::string>{program_, "-p", dir_, "-c", Conf(), "-e", dir_ + "/error.log",
                                 "-g", "daemon off;"},
        dir_ + "/nginx.out");
    for (int i = 0; process_->started() && i < 500; ++i) {
      if (PortAccepts(port_)) return true;
      siginfo_t ended{};  // left unreaped: TChildProcess reaps it
      if (waitid(P_PID, process_->pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid != 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *why = "nginx did not start: " + Read(dir_ + "/nginx.out") + Read(dir_ + "/error.log");
    process_.reset();
    return false;
  }
  // A fast shutdown (SIGTERM): the connections it holds are closed, answered or not.
  void Stop() { process_.reset(); }
  int port() const { return port_; }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/api/events/add";
  }
  // The statuses nginx answered, counted from its access log (written as it answers).
  std::map<int, int> Statuses() const {
    std::map<int, int> n;
    std::istringstream in(Read(dir_ + "/access.log"));
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("\" ");  // after the request line
      if (at != std::string::npos) ++n[std::atoi(line.c_str() + at + 2)];
    }
    return n;
  }

 private:
  std::string Conf() const { return dir_ + "/nginx.conf"; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string program_, dir_;
  int port_;
  std::unique_ptr<TChildProcess> process_;
};

}  // namespace oskel::test
