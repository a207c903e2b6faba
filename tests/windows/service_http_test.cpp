// The WinHTTP transport against a listener on 127.0.0.1: what travels, and what counts as sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "service/http_post.h"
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

}  // namespace
