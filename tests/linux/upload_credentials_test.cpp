// The upload to a collector a fleet shares: a bearer token read from an owner-only file, mutual
// TLS, gzip bodies; the libcurl transport against oskel-collector on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "linux/upload_support.h"
#include "service/settings.h"
#include "service/upload.h"
#include "support/test_support.h"
#include "tools/log.h"
#include "unit/store_fixture.h"

namespace {

using namespace oskel::test;

// Path of the sensor program built beside the tests; the last part of the token-file test and the
// wrong-token test run it as a child process.
const std::string kOskel = std::string(OSKEL_BINARY_DIR) + "/oskel";
// Both tokens share the "fleet-token" prefix, so a single search for that prefix catches either
// one leaking into an error, a log, the console or the status file.
constexpr char kRightToken[] = "fleet-token-RIGHT-7f3a";
constexpr char kWrongToken[] = "fleet-token-WRONG-91c2";

// The mode is set after the write, so the file ends with exactly `mode` whatever the umask. An
// ASSERT failure here returns from this helper only, and the calling test goes on.
void WriteSecret(const std::string& path, const std::string& content, mode_t mode = 0600) {
  WriteFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The search resumes one character past each hit, so overlapping hits count: "aa" occurs 3 times
// in "aaaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The markers ("0", "1", "2") the collector received, each once at most.
std::set<std::string> Markers(const TCollectorProcess& collector) {
  std::set<std::string> seen;
  for (const std::string& line : collector.events()) {
    const size_t at = line.find("\"marker\":\"");
    // 10 is the length of the searched prefix. Only the single character after it is kept, so
    // markers must be one character long. Because a set folds repeats, a size of 3 shows each
    // marker arrived, not that each arrived exactly once.
    if (at != std::string::npos) seen.insert(line.substr(at + 10, 1));
  }
  return seen;
}

TEST(UploadCredentials, ATokenFileMustBeAnOwnerOnlyRegularFileHoldingOneToken) {
  TempDir dir;
  WriteSecret(dir.File("good"), std::string(kRightToken) + "\n");
  // The link points at a valid owner-only token file, so the "a link" case is refused for being a
  // link, not for its content.
  ASSERT_EQ(symlink(dir.File("good").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
    // An empty `error` means the read must succeed.
    const char* error;  // a part of the one line; "" : read
  } cases[] = {
      {"owner read-write", std::string(kRightToken) + "\n", 0600, ""},
      {"owner read-only", std::string("  ") + kRightToken + "\r\n\n", 0400, ""},
      {"group may read", kRightToken, 0640, "(mode 0640; make it owner-only: chmod 600)"},
      {"others may read", kRightToken, 0604, "(mode 0604; make it owner-only: chmod 600)"},
      {"group may write", kRightToken, 0620, "(mode 0620; make it owner-only: chmod 600)"},
      {"empty", "\n", 0600, "holds no token"},
      {"two tokens", std::string(kRightToken) + "\n" + kWrongToken, 0600, "more than one token"},
      {"a link", "", 0, "is a symbolic link"},
      {"a folder", "", 0, "is not a regular file"},
      {"missing", "", 0, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference gives the case index, so each written case gets its own file:
    // token-0, token-1, and so on.
    std::string path = dir.File(std::string("token-") + std::to_string(&c - cases));
    if (std::string(c.name) == "a link") path = dir.File("link");
    if (std::string(c.name) == "a folder") path = dir.File("folder");
    if (std::string(c.name) == "missing") path = dir.File("missing");
    // The link, folder and missing cases have mode 0, so nothing is written for them and their
    // prepared paths are read as they are.
    if (c.mode != 0) WriteSecret(path, c.content, c.mode);
    std::string token = "unchanged";
    const oskel::Status st = ReadUploadToken(path, &token);
    // Success cases expect the bare token: the surrounding spaces, "\r\n" and blank line of the
    // read-only case are stripped.
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(token, kRightToken);
      continue;
    }
    EXPECT_FALSE(st.ok());
    // A refused file leaves the caller's string untouched.
    EXPECT_EQ(token, "unchanged");
    EXPECT_EQ(st.message().rfind("upload_token_file: ", 0), 0u) << st.message();
    // The text for "missing" is not checked. Only the prefix, the path, the absence of the token
    // and the single line are checked for it.
    if (std::string(c.name) != "missing") {
      EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    }
    EXPECT_NE(st.message().find(path), std::string::npos) << st.message();
    EXPECT_EQ(st.message().find("fleet-token"), std::string::npos) << "the token in an error";
    EXPECT_EQ(st.message().find('\n'), std::string::npos);
  }

  // The sensor does not start on such a file: one line, and no token in it.
  WriteSecret(dir.File("shared"), kRightToken, 0644);
  WriteFile(dir.File("oskel.conf"), "upload_token_file = " + dir.File("shared") + "\n");
  const std::string out = dir.File("run.out");
  // std::system returns a wait status, so the exit code is read through WIFEXITED and WEXITSTATUS.
  // A start refused over the 0644 file must exit 1 with exactly one line.
  const int code = std::system((kOskel + " run --config " + dir.File("oskel.conf") + " --db " +
                                dir.File("data.db") + " --log " + dir.File("log.txt") + " >" +
                                out + " 2>&1")
                                   .c_str());
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 1) << code;
  EXPECT_EQ(ReadFile(out), "oskel: upload_token_file: refusing " + dir.File("shared") +
                               ": it may be read or written by other users (mode 0644; make it "
                               "owner-only: chmod 600)\n");
}

// The sensor as it runs: a wrong token is refused (401), nothing is lost or set aside, the log
// says so once and `oskel status` names it; the right token put in the file is used from the
// next upload on, and the events arrive once each.
TEST(UploadCredentials, AWrongTokenKeepsTheEventsUntilTheRightOneIsInItsFile) {
  ASSERT_EQ(access(kOskel.c_str(), X_OK), 0) << kOskel << " is not built";
  ASSERT_EQ(access(kCollector.c_str(), X_OK), 0) << kCollector << " is not built";
  TempDir dir;
  const std::string db = dir.File("data.db");
  SaveMarkers(db);
  WriteSecret(dir.File("collector-token"), kRightToken);
  // The collector accepts only the token held in this file, which is the right one, while the
  // sensor starts with the wrong one.
  TCollectorProcess collector(dir.path(), 0, {"--token-file", dir.File("collector-token")});
  ASSERT_NE(collector.port(), 0);
  const std::string token_file = dir.File("token");
  WriteSecret(token_file, std::string(kWrongToken) + "\n");
  // tick_ms of 100 makes the sensor retry often, so both the refusals and the recovery show up
  // within the waits below.
  WriteFile(dir.File("oskel.conf"), "collector = " + collector.url() +
                                        "\ntick_ms = 100\nupload_token_file = " + token_file +
                                        "\nlog = " + dir.File("log.txt") + "\n");
  TChildProcess sensor({kOskel, "run", "--config", dir.File("oskel.conf"), "--db", db},
                       dir.File("sensor.out"));
  ASSERT_TRUE(sensor.started());
  const std::string refused_line = "collector: refuses the sensor's credentials (HTTP 401)";
  // The sensor writes its state to a file named after the database plus "-status". The refusal
  // must appear there within 30 seconds.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(db + "-status").find(refused_line) !=
                                   std::string::npos; },
                      std::chrono::seconds(30)))
      << ReadFile(dir.File("sensor.out")) << ReadFile(dir.File("log.txt")).substr(0, 2000);
  // A few more refused tries.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(collector.events().empty());
  {
    RawDb raw(db);
    // Refused uploads must not mark rows as set aside; the rows stay in the store to be offered
    // again.
    EXPECT_EQ(raw.Int("SELECT count(*) FROM Logs WHERE full_data='refused'"), 0);
  }
  const std::string json = dir.File("status.json");
  // Exit 1: degraded.
  EXPECT_NE(std::system((kOskel + " status --json --config " + dir.File("oskel.conf") + " --db " +
                         db + " >" + json)
                            .c_str()),
            0);
  EXPECT_NE(ReadFile(json).find("\"credentials_refused\":\"HTTP 401\""), std::string::npos)
      << ReadFile(json);
  EXPECT_NE(ReadFile(json).find("the collector refuses the sensor's credentials (HTTP 401)"),
            std::string::npos);

  // The token file is rewritten in place while the sensor runs, with no restart and no trailing
  // newline.
  WriteSecret(token_file, kRightToken);
  EXPECT_TRUE(WaitFor([&] { return Markers(collector).size() == 3; }, std::chrono::seconds(30)))
      << ReadFile(dir.File("log.txt")).substr(0, 3000);
  EXPECT_EQ(sensor.Stop(), 0);
  // events.txt in the collector's folder holds every event it kept. Counting each marker in the
  // raw file checks exactly-once delivery, which the marker set cannot show.
  const std::string received = ReadFile(dir.File("events.txt"));
  for (const char* marker : {"\"marker\":\"0\"", "\"marker\":\"1\"", "\"marker\":\"2\""}) {
    EXPECT_EQ(Count(received, marker), 1u) << marker << " not delivered exactly once";
  }
  const std::string log = ReadFile(dir.File("log.txt"));
  // However many tries were refused, both the refusal and the recovery are each logged once.
  EXPECT_EQ(Count(log, "upload: the collector refuses the sensor's credentials (HTTP 401); events "
                       "are kept and offered again, nothing is set aside\n"),
            1u)
      << log.substr(0, 3000);
  EXPECT_EQ(Count(log, "upload: the collector accepts the sensor's credentials again\n"), 1u);
  EXPECT_EQ(Count(log, "Call API err"), 0u) << "a refusal is said once, not at every try";
  EXPECT_EQ(Count(log + ReadFile(dir.File("sensor.out")) + ReadFile(db + "-status"),
                  "fleet-token"),
            0u)
      << "a token in the log, the console or the status";
  // After the right token is accepted, the refusal line is gone from the status file.
  EXPECT_EQ(ReadFile(db + "-status").find(refused_line), std::string::npos);
}

// The three marker events are saved into the database file before the store is opened through it,
// so every test in this fixture starts with 3 unsent rows.
class UploadWireTest : public UploadStoreTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kCollector.c_str(), X_OK), 0) << kCollector << " is not built";
    SaveMarkers(db_path_);
    OpenStore();
  }
  // A row is unsent while its time_sent is empty.
  long long Unsent() {
    RawDb raw(db_path_);
    return raw.Int("SELECT count(*) FROM Logs WHERE time_sent=''");
  }
};

// gzip bodies reach oskel-collector whole; one that answers 415 to them gets the batch again
// plain, and gzip stays off.
TEST_F(UploadWireTest, GzipBodiesAreTakenOrTurnedOffByA415) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    TempDir cdir;
    TCollectorProcess collector(cdir.path(), 0,
                                refuse ? std::vector<std::string>{"--refuse-gzip"}
                                       : std::vector<std::string>{});
    ASSERT_NE(collector.port(), 0);
    TRestSettings settings{2000, 5000};
    settings.gzip = true;
    TRestAPI rest(settings);
    TUploader uploader(*db_, rest, *clock_, TUploadOptions{});
    const TUploadResult r = uploader.Run(host_, collector.url());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sent, 3);
    EXPECT_EQ(Markers(collector).size(), 3u);
    // A 415 answer turns gzip off in the transport for later uploads; with a collector that takes
    // gzip, it stays on.
    EXPECT_EQ(rest.Gzip(), !refuse);
    // The bodies file holds what the collector unpacked: the plain batch.
    ASSERT_EQ(collector.bodies().size(), 1u);
    // The plain batch is a JSON array whose first event begins with its "mac" member.
    EXPECT_EQ(collector.bodies()[0].rfind("[{\"mac\": ", 0), 0u);
    EXPECT_EQ(Unsent(), 0);
    // Clearing time_sent puts all three rows back to unsent, so the second pass sends the same
    // batch.
    RawDb(db_path_).Exec("UPDATE Logs SET time_sent=''");
  }
}

// Mutual TLS with a CA, a server and a client certificate made here: the collector takes the
// sensor's certificate; without one the handshake fails and the batch stays unsent.
TEST_F(UploadWireTest, MutualTlsWithAClientCertificateAndTheCollectorsCa) {
  // Certificates are made with the openssl program, so the test is skipped where it is missing.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the openssl program is not installed: no certificates to test with";
  }
  const std::string d = dir_.path();
  const std::string make =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=fleet-test-ca"
      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' >server.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile server.ext"
      " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
      "-subj /CN=fleet-host"
      " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out client.pem -days 2"
      " && chmod 600 client.key";
  // The openssl output goes to a file that is shown only if making the certificates fails.
  ASSERT_EQ(std::system(("(" + make + ") >" + d + "/openssl.out 2>&1").c_str()), 0)
      << ReadFile(d + "/openssl.out");
  TempDir cdir;
  TCollectorProcess collector(cdir.path(), 0,
                              {"--tls-cert", d + "/server.pem", "--tls-key", d + "/server.key",
                               "--tls-client-ca", d + "/ca.pem"});
  ASSERT_NE(collector.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(collector.port()) +
                          "/api/events/add";
  TServiceSettings service;
  service.upload_client_cert = d + "/client.pem";
  service.upload_client_key = d + "/client.key";
  service.upload_ca_file = d + "/ca.pem";
  EXPECT_TRUE(CheckUploadCredentials(service).ok());
  {
    TRestSettings settings{2000, 5000};
    settings.ca_file = d + "/ca.pem";
    TRestAPI rest(settings);
    const TUploadResult r = RunUploadStep(*db_, host_, rest, url, *clock_, 1);
    EXPECT_FALSE(r.ok) << "no client certificate, yet the collector took the batch";
    // A failed TLS handshake gets no HTTP answer at all, so it is not counted as refused
    // credentials, and all three rows stay unsent.
    EXPECT_EQ(r.credentials_refused, 0);
    EXPECT_EQ(Unsent(), 3);
  }
  TRestSettings settings{2000, 5000};
  settings.ca_file = service.upload_ca_file;
  settings.client_cert = service.upload_client_cert;
  settings.client_key = service.upload_client_key;
  TRestAPI rest(settings);
  // With the client certificate and key, the same step delivers all three rows.
  const TUploadResult r = RunUploadStep(*db_, host_, rest, url, *clock_, 1);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Markers(collector).size(), 3u);
  EXPECT_EQ(Unsent(), 0);

  // A client key others may read is refused before a sensor starts.
  ASSERT_EQ(chmod(service.upload_client_key.c_str(), 0644), 0);
  const oskel::Status st = CheckUploadCredentials(service);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("upload_client_key: refusing ", 0), 0u) << st.message();
}

}  // namespace
