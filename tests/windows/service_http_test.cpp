// The WinHTTP transport against a listener on 127.0.0.1: what travels, and what counts as sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "service/http_post.h"
#include "tools/windows.h"
// After the gateway:
#include <wincrypt.h>

#include "windows/loopback_server.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::test::TLoopbackServer;
using oskel::test::TReceivedRequest;

const std::atomic<bool> kNoAbort{false};

TEST(WinHttpPost, OnlyA2xxAnswerCountsAsSent) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true},  {201, true},  {204, true},  {299, true},  {301, false},
               {302, false}, {400, false}, {404, false}, {500, false}, {503, false}};
  for (const Case& c : cases) {
    TLoopbackServer server(c.status);
    ASSERT_TRUE(server.listening());
    TRestResult r =
        HttpPost(server.Url("/api/events/add"), "[{}]", TRestSettings{5000, 5000}, kNoAbort);
    EXPECT_EQ(r.ok, c.ok) << c.status << ": " << r.error;
    EXPECT_EQ(r.status, c.status);
    if (c.ok) {
      EXPECT_EQ(r.error, "") << c.status;
    } else {
      EXPECT_NE(r.error.find("HTTP " + std::to_string(c.status)), std::string::npos) << r.error;
    }
    // A redirect is not followed: the post reached this listener only.
    TReceivedRequest got;
    EXPECT_TRUE(server.Wait(&got)) << c.status;
  }
}

TEST(WinHttpPost, SendsTheBodyByteForByteAsJsonToThePath) {
  const std::string unicode = "[{\"path\": \"C:\\\\Users\\\\Zo\xC3\xAB\\\\\xE4\xB8\xAD.exe\"}]";
  std::string large = "[";
  while (large.size() < (1u << 20)) large += "{\"alert_type\": \"Create Process\"},";
  large.back() = ']';
  struct Case {
    const char* name;
    std::string url_path;
    std::string body;
  } cases[] = {
      {"empty", "/api/events/add", ""},
      {"UTF-8 text, no BOM added", "/api/events/add", unicode},
      {"1 MiB batch", "/api/events/add", large},
      {"query string kept", "/api/events/add?client=7", "[]"},
  };
  for (const Case& c : cases) {
    TLoopbackServer server(200);
    ASSERT_TRUE(server.listening());
    TRestResult r = HttpPost(server.Url(c.url_path), c.body, TRestSettings{5000, 5000}, kNoAbort);
    EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.body, "ok") << c.name;
    TReceivedRequest got;
    ASSERT_TRUE(server.Wait(&got)) << c.name;
    EXPECT_EQ(got.request_line, "POST " + c.url_path + " HTTP/1.1") << c.name;
    EXPECT_EQ(TLoopbackServer::Header(got, "Content-Type"), "application/json") << c.name;
    EXPECT_EQ(TLoopbackServer::Header(got, "Content-Length"), std::to_string(c.body.size()))
        << c.name;
    EXPECT_TRUE(got.body == c.body) << c.name << ": " << got.body.size() << " bytes arrived";
  }
}

TEST(WinHttpPost, FailuresGiveAReadableLineAndNoStatus) {
  const std::string closed = std::to_string(oskel::test::ClosedLoopbackPort());
  struct Case {
    std::string url;
    std::string says;
  } cases[] = {
      // refused: the text of the code, from winhttp.dll or, where it has none, our own table
      {"http://127.0.0.1:" + closed + "/api/events/add",
       "A connection with the server could not be established (error 12029)"},
      {"ftp://127.0.0.1/api/events/add", "bad collector URL"},
      {"127.0.0.1:3000/api/events/add", "bad collector URL"},
      {"http:///api/events/add", "bad collector URL"},
      {"", "bad collector URL"},
  };
  for (const Case& c : cases) {
    TRestResult r = HttpPost(c.url, "[]", TRestSettings{3000, 3000}, kNoAbort);
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_EQ(r.status, 0) << c.url;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << c.url << ": " << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
  }
}

TEST(WinHttpPost, ACollectorThatNeverAnswersEndsInTheReadTimeout) {
  TLoopbackServer server(200, TLoopbackServer::TMode::Silent);
  ASSERT_TRUE(server.listening());
  TRestResult r = HttpPost(server.Url("/api/events/add"), "[]", TRestSettings{2000, 300}, kNoAbort);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  // ERROR_WINHTTP_TIMEOUT; wine passes on the socket's WSAETIMEDOUT instead.
  const bool timed_out =
      r.error.find("(error 12002)") != std::string::npos ||
      (oskel::test::RunningUnderWine() && r.error.find("(error 10060)") != std::string::npos);
  EXPECT_TRUE(timed_out) << r.error;
}

TEST(WinHttpPost, HttpsNeverFallsBackToPlainText) {
  // The listener speaks plain HTTP: the TLS handshake fails and the body never travels.
  TLoopbackServer server(200);
  ASSERT_TRUE(server.listening());
  const std::string marker = "[{\"secret\": \"must-not-travel-in-clear\"}]";
  TRestResult r = HttpPost("https://127.0.0.1:" + std::to_string(server.port()) + "/api/events/add",
                           marker, TRestSettings{3000, 3000}, kNoAbort);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  TReceivedRequest got;
  server.Wait(&got);
  EXPECT_EQ(got.raw.find("must-not-travel-in-clear"), std::string::npos);
}

// A stop aborts a post that waits for its answer at once, long before the read time-out.
TEST(WinHttpPost, AnAbortEndsAPostWaitingForItsAnswerAtOnce) {
  TLoopbackServer server(200, TLoopbackServer::TMode::Silent);
  ASSERT_TRUE(server.listening());
  std::atomic<bool> abort{false};
  auto post = std::async(std::launch::async, [&] {
    return HttpPost(server.Url("/api/events/add"), "[]", TRestSettings{60000, 60000}, abort);
  });
  EXPECT_EQ(post.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  abort = true;
  // Generous: the caller looks at the flag every 50 ms; the time-outs are a minute.
  ASSERT_EQ(post.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  const TRestResult r = post.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kAbortedText);
}

// Keep-alive: the posts of one client go on one connection while the collector keeps it open;
// one the collector closed is replaced, and the post on it still arrives.
TEST(WinHttpPost, ThePostsOfAClientShareOneConnection) {
  oskel::test::TKeepAliveServer server;
  ASSERT_TRUE(server.listening());
  THttpClient client;
  const std::string url = server.Url("/api/events/add");
  for (int i = 0; i < 3; ++i) {
    const TRestResult r = client.Post(url, "[{}]", TRestSettings{5000, 5000}, kNoAbort);
    EXPECT_TRUE(r.ok) << i << ": " << r.error;
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.connections(), 1);

  server.CloseConnections();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const TRestResult r = client.Post(url, "[{}]", TRestSettings{5000, 5000}, kNoAbort);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(server.requests(), 4);
  EXPECT_EQ(server.connections(), 2);
}

// A self-signed certificate (CN=oskel-test-client, RSA 1024), DER in hex; its SHA-1 thumbprint.
constexpr char kClientCertDer[] =
    "308202163082017fa00302010202143e3b89aad3045311bd4839e8f62fce4ad19d2fc3300d06092a864886f7"
    "0d01010b0500301c311a301806035504030c116f736b656c2d746573742d636c69656e743020170d32363132"
    "31343136313931375a180f32313236313132303136313931375a301c311a301806035504030c116f736b656c"
    "2d746573742d636c69656e7430819f300d06092a864886f70d010101050003818d0030818902818100b6f316"
    "f01cf6fa1a58671df920f6c7b6ba00b0834676ed5753faf9eb2b9aa4a68e0b880c51cd9254ba62a7622fc6e8"
    "6dcd2d6bafde66c4d37628091b2e565681ee8a3b4572891ebf818b7e7c43159a82718ed6dd18fc35574243ce"
    "f9181cbcb5957d96266af4e7fae5e7679865f2a423fbb7ee5a595bfccf6265804b343e0c610203010001a353"
    "3051301d0603551d0e04160414457df69295ba1eea4a56e32c9d4dce68cd638293301f0603551d2304183016"
    "8014457df69295ba1eea4a56e32c9d4dce68cd638293300f0603551d130101ff040530030101ff300d06092a"
    "864886f70d01010b05000381810024163a2322511cba328337db423fd1b990e0c036967c21cbe2dca09fe69c"
    "c99ee7d82c072c22882cd464272cbcb438b14a68748e8db1654d788c9302baa39681ca4b3c99727260147cec"
    "a50435426130fbf03e4ceca1a860adff80c4a23e57b2cde82087656b21bd086bd61540dc0b04d40d61538cb6"
    "391aeff8aa5c7f5df339";
constexpr char kClientCertThumbprint[] = "581901241519D61ED39FD35120248D4D7925E876";

std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The client certificate is looked up by its thumbprint in LocalMachine\My at the first post: a
// thumbprint the store does not hold fails the post in one line before anything is sent; one it
// holds is found (the post then fails only on the plain listener's missing TLS).
TEST(WinHttpPost, TheClientCertificateIsFoundByItsThumbprintInTheMachineStore) {
  TRestSettings settings{3000, 3000};
  settings.client_cert_thumbprint = kClientCertThumbprint;
  // A post to https on a plain listener: it fails either way, but on the lookup only when the
  // certificate is not found.
  auto post = [&settings] {
    TLoopbackServer server(200);
    EXPECT_TRUE(server.listening());
    return HttpPost("https://127.0.0.1:" + std::to_string(server.port()) + "/api/events/add", "[]",
                    settings, kNoAbort);
  };
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
  if (store == nullptr) GTEST_SKIP() << "LocalMachine\\My cannot be opened for writing here";
  const std::string der = Bytes(kClientCertDer);
  // A copy an earlier run left (a test killed halfway) goes first.
  std::string hash_bytes = Bytes(kClientCertThumbprint);
  CRYPT_HASH_BLOB hash{static_cast<DWORD>(hash_bytes.size()),
                       reinterpret_cast<BYTE*>(hash_bytes.data())};
  while (PCCERT_CONTEXT old = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                           CERT_FIND_HASH, &hash, nullptr)) {
    ::CertDeleteCertificateFromStore(old);
  }
  // Written through to the registry now: wine keeps a store's changes until it is closed.
  ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  {
    const TRestResult r = post();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::string("upload_client_cert_thumbprint ") + kClientCertThumbprint +
                           ": no such certificate in the machine's store LocalMachine\\My");
  }

  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(::CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added));
  ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  const TRestResult r = post();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("upload_client_cert_thumbprint"), std::string::npos) << r.error;
  ::CertDeleteCertificateFromStore(added);  // frees `added` too
  ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  ::CertCloseStore(store, 0);
}

}  // namespace
