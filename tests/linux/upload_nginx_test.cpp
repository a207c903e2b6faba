// The upload through a real front: Debian's nginx on 127.0.0.1, started here with its own prefix
// and configuration, terminating TLS before oskel-collector (plain HTTP behind it). nginx asks for
// a client certificate this test's CA signed (ssl_verify_client on), checks the bearer token and
// keeps its default 1 MiB body limit, so a batch over it gets a real 413.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "linux/upload_support.h"
#include "service/upload.h"
#include "support/nginx_front.h"
#include "support/test_support.h"
#include "tools/log.h"
#include "unit/store_fixture.h"

namespace {

using namespace oskel::test;
using namespace std::chrono_literals;

constexpr char kToken[] = "front-token-7d41c0";

class UploadNginxTest : public UploadStoreTest {
 protected:
  void SetUp() override {
    nginx_program_ = NginxProgram();
    if (nginx_program_.empty()) GTEST_SKIP() << "nginx is not installed: no front to test through";
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the openssl program is not installed: no certificates to test with";
    }
    ASSERT_EQ(access(kCollector.c_str(), X_OK), 0) << kCollector << " is not built";
    std::string why;
    ASSERT_TRUE(MakeFrontCertificates(dir_.path(), &why)) << why;
    collector_ = std::make_unique<TCollectorProcess>(collector_dir_.path(), 0,
                                                     std::vector<std::string>{"--delay-ms", "20"});
    ASSERT_NE(collector_->port(), 0);
    nginx_ = std::make_unique<TNginxFront>(nginx_program_, nginx_dir_.path(), FreePort(),
                                           collector_->port(), dir_.path(), kToken);
    ASSERT_TRUE(nginx_->Start(&why)) << why;
    OpenStore();
  }

  // The transport as the sensor's settings make it: the collector's CA, the client certificate
  // `cert` (with the sensor's key; "" for none) and `token`.
  TRestSettings Settings(const std::string& cert, const std::string& token) const {
    TRestSettings s{5000, 10000};
    s.ca_file = dir_.File("ca.pem");
    if (!cert.empty()) {
      s.client_cert = dir_.File(cert);
      s.client_key = dir_.File("client.key");
    }
    s.bearer_token = token;
    return s;
  }

  // Event number `n` with `pad` bytes of padding.
  void Save(int n, size_t pad) {
    ASSERT_TRUE(db_->SaveLogs("Event", "Create Process", "2024-05-01 13:07:09",
                              "{\"alert_time\":\"2024-05-01 13:07:09\",\"fields\":{\"n\":\"" +
                                  std::to_string(n) + "\",\"pad\":\"" + std::string(pad, 'p') +
                                  "\"}}",
                              "", "yes", 1));
  }
  long long Count(const std::string& where) {
    db_->Flush();
    RawDb raw(db_path_);
    return raw.Int("SELECT count(*) FROM Logs WHERE " + where);
  }
  // How many times the collector received each event number.
  std::map<int, int> Received() const {
    std::map<int, int> seen;
    for (const std::string& line : collector_->events()) {
      const size_t at = line.find("\"n\":\"");
      if (at != std::string::npos) ++seen[std::atoi(line.c_str() + at + 5)];
    }
    return seen;
  }
  size_t LogCount(const std::string& part) const {
    const std::string log = ReadFile(dir_.File("log.txt"));
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }

  TempDir collector_dir_, nginx_dir_;
  std::string nginx_program_;
  std::unique_ptr<TCollectorProcess> collector_;
  std::unique_ptr<TNginxFront> nginx_;
};

// A backlog of 20,000 events drains through nginx while nginx is stopped and started again in
// the middle of it. Every event reaches the collector; batches over nginx's 1 MiB limit get a 413
// and go again in halves, so the one event set aside is the one event larger than the limit.
TEST_F(UploadNginxTest, ABacklogDrainsThroughNginxRestartedInTheMiddle) {
  constexpr int kEvents = 20000;
  constexpr int kGiant = 7777;  // alone over 1 MiB: nginx never takes it
  for (int n = 0; n < kEvents; ++n) {
    // Every fifth batch of 2.5 KB events: 1.25 MB, over the limit.
    Save(n, n == kGiant ? (1100u << 10) : ((n / 500) % 5 == 1 ? 2500 : 200));
  }
  db_->Flush();

  TRestAPI rest(Settings("client.pem", kToken));
  TUploader uploader(*db_, rest, *clock_, TUploadOptions{});
  std::atomic<bool> drained{false};
  std::atomic<int> failed_steps{0};
  std::thread sensor([&] {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < deadline) {
      const TUploadResult r = uploader.Run(host_, nginx_->url());
      if (r.ok && !r.posted) break;  // nothing left to send
      if (!r.ok) {
        ++failed_steps;
        std::this_thread::sleep_for(100ms);
      }
    }
    drained = true;
  });
  // The restart, once a quarter of the events went through.
  const bool quarter =
      WaitFor([&] { return collector_->events().size() >= kEvents / 4 || drained; }, 120s);
  const bool restarted_mid_drain = quarter && !drained;
  nginx_->Stop();
  std::this_thread::sleep_for(500ms);  // the sensor meets no front for a while
  std::string why;
  const bool started = nginx_->Start(&why);
  sensor.join();
  ASSERT_TRUE(started) << why;
  ASSERT_TRUE(restarted_mid_drain) << "the drain was over before the restart";

  const std::map<int, int> seen = Received();
  std::vector<int> lost;
  long duplicates = 0;
  for (int n = 0; n < kEvents; ++n) {
    const auto it = seen.find(n);
    if (n == kGiant) {
      EXPECT_TRUE(it == seen.end()) << "an event over nginx's limit went through";
    } else if (it == seen.end()) {
      lost.push_back(n);
    } else {
      duplicates += it->second - 1;
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " events lost, the first " << lost.front();
  EXPECT_EQ(Count("full_data='refused'"), 1) << "set aside what nginx would have taken";
  EXPECT_EQ(Count("full_data='refused' AND data LIKE '%\"n\":\"" + std::to_string(kGiant) + "\"%'"),
            1);
  EXPECT_EQ(Count("time_sent='' AND full_data<>'refused'"), 0) << "left unsent";
  EXPECT_GT(failed_steps, 0) << "the restart cost the sensor no failed post";
  const std::map<int, int> statuses = nginx_->Statuses();
  EXPECT_GT(statuses.count(413) ? statuses.at(413) : 0, 0) << "nginx never answered 413";
  EXPECT_EQ(LogCount("set aside"), 1u);
  // At least once: a post cut by the stop may have been delivered without its answer.
  RecordProperty("duplicates", static_cast<int>(duplicates));
  std::printf("through nginx: %d events, %ld duplicates, %d failed steps, %d answers 413\n",
              kEvents, duplicates, failed_steps.load(), statuses.count(413) ? statuses.at(413) : 0);
}

// A wrong token, no client certificate, and a certificate another CA signed: nginx refuses each
// (401, or a 400 naming the certificate); the sensor keeps every event, sets nothing aside and
// says why in one line however often it tries. The right credentials then deliver them all.
TEST_F(UploadNginxTest, AWrongTokenOrCertificateLosesNothingAndSaysWhyInOneLine) {
  constexpr int kEvents = 600;
  for (int n = 0; n < kEvents; ++n) Save(n, 200);
  db_->Flush();
  const struct {
    const char* name;
    std::string cert, token;
    std::string why;
  } cases[] = {
      {"wrong token", "client.pem", "front-token-wrong", "HTTP 401"},
      {"no token", "client.pem", "", "HTTP 401"},
      {"no client certificate", "", kToken, "HTTP 400: No required SSL certificate was sent"},
      {"a certificate of another CA", "stranger.pem", kToken,
       "HTTP 400: The SSL certificate error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "upload: the collector refuses the sensor's credentials (" + c.why +
                             "); events are kept and offered again, nothing is set aside\n";
    const size_t before = LogCount(line);
    TRestAPI rest(Settings(c.cert, c.token));
    TUploader uploader(*db_, rest, *clock_, TUploadOptions{});
    for (int attempt = 0; attempt < 3; ++attempt) {
      const TUploadResult r = uploader.Run(host_, nginx_->url());
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.refused, 0);
      EXPECT_EQ(uploader.Status().credentials_refusal, c.why);
    }
    EXPECT_EQ(LogCount(line), before + 1) << ReadFile(dir_.File("log.txt")).substr(0, 3000);
    EXPECT_EQ(Count("time_sent='' AND full_data='yes'"), kEvents);
  }
  EXPECT_EQ(Count("full_data='refused'"), 0);
  EXPECT_EQ(LogCount("Call API err"), 0u) << "a refusal said again at each try";
  EXPECT_EQ(LogCount("front-token"), 0u) << "a token in the log";
  EXPECT_TRUE(collector_->events().empty());

  TRestAPI rest(Settings("client.pem", kToken));
  TUploader uploader(*db_, rest, *clock_, TUploadOptions{});
  const TUploadResult r = uploader.Run(host_, nginx_->url());
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.sent, kEvents);
  const std::map<int, int> seen = Received();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kEvents));
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << n;
}

}  // namespace
