#include "core/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/release_server.hpp"

namespace marlune::http {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseServer;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ReleaseServer(true); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()); }

  struct Run {
    Outcome out;
    std::string body;
    int pieces = 0;
  };
  static Run run(const std::string& url, std::chrono::milliseconds timeout = 10s, std::string ca = "",
                 std::function<bool()> stop = nullptr) {
    Run r;
    Request req{url, "Marlune/test", timeout, std::move(ca)};
    Handlers h;
    h.on_data = [&](std::string_view piece) {
      r.body.append(piece);
      ++r.pieces;
      return true;
    };
    h.should_stop = std::move(stop);
    r.out = get(req, h);
    return r;
  }

  static ReleaseServer* server_;
};
ReleaseServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, TransferScenarios) {
  const std::string blob(300'000, 'x');
  server_->file("blob.bin", blob);
  server_->routes({
      {"/slow", {{"file", "blob.bin"}, {"rate", 1'500'000}}},
      {"/nolength", {{"file", "blob.bin"}, {"no_length", true}}},
      {"/short", {{"file", "blob.bin"}, {"length", 400'000}}},
      {"/missing", {{"status", 404}, {"body", "gone"}}},
      {"/to-http", {{"location", server_->base() + "/nolength"}}},
      {"/to-https", {{"location", server_->tls_base() + "/nolength"}}},
      {"/stall", {{"file", "blob.bin"}, {"stall_after", 1000}}},
      {"/late", {{"file", "blob.bin"}, {"delay", 2}}},
  });
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    std::string ca;
    bool ok;
    Stage stage;
    long status;
    std::optional<uint64_t> length;
    std::string error_part;
  };
  const Case cases[] = {
      {"slow body arrives in pieces", server_->base() + "/slow", 10s, "", true, Stage::Request, 200, 300'000, ""},
      {"no Content-Length", server_->base() + "/nolength", 10s, "", true, Stage::Request, 200, std::nullopt, ""},
      {"body shorter than announced", server_->base() + "/short", 10s, "", false, Stage::Body, 200, 400'000,
       "remaining"},
      {"404 keeps its head", server_->base() + "/missing", 10s, "", true, Stage::Request, 404, 4, ""},
      {"redirect to plain http is refused", server_->base() + "/to-http", 10s, "", false, Stage::Request, 0,
       std::nullopt, "http"},
      {"redirect to https with a trusted certificate", server_->base() + "/to-https", 10s, server_->cert(), true,
       Stage::Request, 200, std::nullopt, ""},
      {"https with an untrusted certificate", server_->tls_base() + "/nolength", 10s, "", false, Stage::Request, 0,
       std::nullopt, "certificate"},
      {"stalled body hits the time limit", server_->base() + "/stall", 800ms, "", false, Stage::Body, 200, 300'000,
       "timed out"},
      {"slow head hits the time limit", server_->base() + "/late", 500ms, "", false, Stage::Request, 0, std::nullopt,
       "timed out"},
      {"plain http off loopback is refused", "http://example.com/x", 10s, "", false, Stage::Request, 0,
       std::nullopt, "only https"},
      {"other schemes are refused", "file:///etc/passwd", 10s, "", false, Stage::Request, 0, std::nullopt,
       "only https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = run(c.url, c.timeout, c.ca);
    EXPECT_EQ(r.out.ok, c.ok) << r.out.error;
    if (!c.ok) {
      EXPECT_EQ(r.out.stage, c.stage);
      EXPECT_NE(r.out.error.find(c.error_part), std::string::npos) << r.out.error;
    }
    if (c.status != 0) {
      EXPECT_EQ(r.out.head.status, c.status);
      EXPECT_EQ(r.out.head.content_length, c.length);
    } else {
      EXPECT_FALSE(r.out.head_seen);
    }
    if (c.ok && c.status == 200) {
      EXPECT_EQ(r.body, blob);
    }
  }
}

TEST_F(HttpClientTest, SlowBodyComesInManyPieces) {
  server_->file("blob.bin", std::string(300'000, 'y'));
  server_->routes({{"/slow", {{"file", "blob.bin"}, {"rate", 1'500'000}}}});
  Run r = run(server_->base() + "/slow");
  ASSERT_TRUE(r.out.ok) << r.out.error;
  EXPECT_GT(r.pieces, 5);
}

TEST_F(HttpClientTest, StopEndsAStalledTransferPromptly) {
  server_->file("blob.bin", std::string(100'000, 'z'));
  server_->routes({{"/stall", {{"file", "blob.bin"}, {"stall_after", 10}}}});
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  Run r = run(server_->base() + "/stall", 60s, "", [&] { return stop.load(); });
  canceller.join();
  EXPECT_FALSE(r.out.ok);
  EXPECT_EQ(r.out.stage, Stage::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpClientTest, HeadHandlerMayStopBeforeTheBody) {
  server_->routes({{"/missing", {{"status", 404}, {"body", "gone"}}}});
  Request req{server_->base() + "/missing", "Marlune/test", 10s, ""};
  int pieces = 0;
  Handlers h;
  h.on_head = [](const Head& head) { return head.status == 200; };
  h.on_data = [&](std::string_view) { return ++pieces > 0; };
  Outcome out = get(req, h);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.stage, Stage::Stopped);
  EXPECT_EQ(out.head.status, 404);
  EXPECT_EQ(pieces, 0);
  EXPECT_EQ(server_->requests().back()["ua"], "Marlune/test");
}

TEST(HttpAddressTest, LoopbackOnlyForPlainHttp) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {{"https://example.com/a", true},   {"http://127.0.0.1:8/a", true},
                        {"http://127.1.2.3/a", true},      {"http://localhost:9/a", true},
                        {"http://[::1]:9/a", true},        {"http://128.0.0.1/a", false},
                        {"http://127.0.0.1.evil.com/a", false}, {"ftp://127.0.0.1/a", false},
                        {"not a url", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(check_address(c.url).ok(), c.ok);
  }
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(403), "403 Forbidden");
}

// A refused address is named in the error the way a log line may show it:
// its user name, password, query values and fragment stay out.
TEST(HttpAddressTest, RefusalTextsHideCredentialsAndSignatures) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://u-secret:p-secret@updates.example/m.AppImage?sig=q-secret#f-secret",
       "refused plain http address http://***@updates.example/m.AppImage?sig=***: only https is allowed"},
      {"ftp://u-secret:p-secret@updates.example/m.AppImage?sig=q-secret#f-secret",
       "refused address ftp://***@updates.example/m.AppImage?sig=***: only https is allowed"},
      {"http://updates.example/m.AppImage", "refused plain http address http://updates.example/m.AppImage: only https is allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check_address(c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.shown);
  }
}

}  // namespace
}  // namespace marlune::http
