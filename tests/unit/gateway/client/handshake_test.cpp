/*
 * Tests the opening of a gateway connection. normalize_gateway_url rewrites addresses.
 * open_gateway_connection is run against FakeGateway, whose scenario JSON scripts the challenge
 * and connect steps, and against raw sockets that either never answer or are closed. The handshake
 * waits for a challenge event, sends one signed connect request and reads the answer; each point
 * where it can fail has its own error text. TempHome gives each test its own home, so identity
 * files stay apart between tests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "unit/gateway/client/test_support.hpp"

namespace marlune::gateway {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::TempHome;

TEST(GatewayUrl, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:18789", "ws://127.0.0.1:18789"},
      {"wss://gw.example/x", "wss://gw.example/x"},
      {"127.0.0.1:18789", "ws://127.0.0.1:18789"},
      {"http://h:1/a", "ws://h:1/a"},
      {"https://h/a", "wss://h/a"},
      // Only the leading scheme changes; the rest of the address is data.
      {"http://h/p?next=http://x", "ws://h/p?next=http://x"},
      {"https://h/p?next=https://x", "wss://h/p?next=https://x"},
      {"WS://h", "ws://WS://h"},
      {"", "ws://"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_gateway_url(c.in), c.out) << c.in;
}

// The usual time limits: the fake answers, and a short wait for its answer
// would fail the test whenever the machine is busy.
TEST(GatewayHandshake, AcceptedBySignatureCheckingGateway) {
  TempHome home;
  struct Case {
    const char* token;
  };
  // The barred token shows that bars pass through unchanged; the empty one shows that an empty
  // token is still sent as "".
  for (const Case c : {Case{"s3cret|with|bars"}, Case{""}}) {
    SCOPED_TRACE(c.token);
    FakeGateway fake(json{{"token", c.token}});
    auto socket = open_gateway_connection(fake.url(), c.token);
    ASSERT_TRUE(socket.ok()) << socket.error();

    auto identity = load_device_identity();
    ASSERT_TRUE(identity.ok());
    const auto frames = fake.received();
    // The connect request is the only frame the client sends before the connection opens.
    ASSERT_EQ(frames.size(), 1u);
    const std::string& text = frames[0];
    EXPECT_TRUE(text.starts_with(R"({"type":"req","id":")")) << text;
    EXPECT_NE(text.find(R"(","method":"connect","params":{"auth":{"token":)" + json(c.token).dump() + R"(},"caps":[],)"),
              std::string::npos)
        << text;
    const json req = json::parse(text);
    EXPECT_EQ(req["params"]["device"]["publicKey"], encode_base64url(identity->public_key));
    EXPECT_EQ(req["params"]["device"]["id"], identity->device_id);
    // 86 characters is the unpadded base64url length of 64 bytes: 21 full groups of three give 84
    // characters and the last byte gives 2 more.
    EXPECT_EQ(req["params"]["device"]["signature"].get<std::string>().size(), 86u);
  }
}

TEST(GatewayHandshake, FailureTexts) {
  TempHome home;
  // Short limits only for the rows that wait for one to pass; each row sets
  // its own, and the guard puts the defaults back when the test ends.
  testing::PatientTimeLimits limits;
  // Only the rows that must time out use these limits. The rest use kPatientTiming, so a busy
  // machine does not trip a limit.
  const GatewayTiming short_limits{std::chrono::milliseconds(1000), std::chrono::milliseconds(4000),
                                   std::chrono::milliseconds(2000)};
  struct Case {
    const char* name;
    json scenario;
    const char* client_token;
    const char* error;  // exact, or a prefix when it ends in ": "
    GatewayTiming timing = testing::kPatientTiming;
  };
  const Case cases[] = {
      {"challenge never sent", {{"challenge", {{"mode", "never"}}}}, "", "等待 challenge 超时", short_limits},
      {"challenge too late", {{"challenge", {{"delayMs", 3000}}}}, "", "等待 challenge 超时", short_limits},
      {"close frame instead of challenge", {{"challenge", {{"mode", "close"}}}}, "", "无效的 challenge 格式"},
      {"dropped before challenge", {{"challenge", {{"mode", "drop"}}}}, "", "未收到 challenge 事件"},
      {"broken frame before challenge", {{"challenge", {{"mode", "bad_utf8"}}}}, "", "读取 challenge 失败: "},
      {"ping first", {{"challenge", {{"mode", "ping_first"}}}}, "", "无效的 challenge 格式"},
      {"binary first", {{"challenge", {{"mode", "binary"}}}}, "", "无效的 challenge 格式"},
      {"garbage first", {{"challenge", {{"mode", "garbage"}}}}, "", "解析 challenge 失败: "},
      {"other event first", {{"challenge", {{"mode", "other_event"}, {"event", "tick"}}}}, "",
       "期望 challenge 事件，收到: tick"},
      {"negative ts", {{"challenge", {{"mode", "bad_payload"}}}}, "",
       "解析 challenge payload 失败: invalid value: integer `-1`, expected u64"},
      {"connect unanswered", {{"connect", {{"mode", "silent"}}}}, "", "等待 connect 响应超时", short_limits},
      {"close frame instead of answer", {{"connect", {{"mode", "close"}}}}, "", "无效的 connect 响应格式"},
      {"dropped after connect", {{"connect", {{"mode", "drop"}}}}, "", "未收到 connect 响应"},
      {"broken frame as answer", {{"connect", {{"mode", "bad_utf8"}}}}, "", "读取 connect 响应失败: "},
      {"binary answer", {{"connect", {{"mode", "binary"}}}}, "", "无效的 connect 响应格式"},
      {"garbage answer", {{"connect", {{"mode", "garbage"}}}}, "", "解析 connect 响应失败: "},
      {"event before answer", {{"connect", {{"mode", "event_first"}}}}, "", "连接失败: 未知错误"},
      {"refused", {{"connect", {{"mode", "refuse"}, {"message", "go away"}}}}, "", "连接失败: go away"},
      {"wrong token", {{"token", "right"}}, "wrong", "连接失败: unauthorized: gateway token mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row sets its own timing before its fake starts, so a short limit never carries over to
    // the next row.
    gateway::set_gateway_timing_for_tests(c.timing);
    FakeGateway fake(c.scenario);
    auto socket = open_gateway_connection(fake.url(), c.client_token);
    ASSERT_FALSE(socket.ok());
    const std::string expected = c.error;
    // Rows ending in ": " carry a reader message after the prefix, so only the prefix and that
    // something follows it are checked.
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(socket.error().starts_with(expected)) << socket.error();
      EXPECT_GT(socket.error().size(), expected.size());
    } else {
      EXPECT_EQ(socket.error(), expected);
    }
  }
}

// A listener whose upgrade never comes: the kernel accepts the TCP
// connection, nobody ever answers.
class MuteListener {
 public:
  // addr is zero-initialised, so binding sets port 0 and the kernel picks a free loopback port;
  // getsockname then reads the chosen port back.
  MuteListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The kernel completes TCP connections into the backlog even though accept is never called, so
    // the client connects but gets no upgrade answer.
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(GatewayHandshake, OpeningFailures) {
  TempHome home;
  // Short limits make the mute-listener row time out quickly.
  gateway::set_gateway_timing_for_tests(GatewayTiming{std::chrono::milliseconds(150), std::chrono::milliseconds(600),
                                                      std::chrono::milliseconds(300)});
  MuteListener mute;
  uint16_t closed_port;
  {
    // The listener closes as soon as this block ends, leaving a port nothing listens on, so
    // connecting there is refused.
    MuteListener gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(mute.port()), "WebSocket 连接失败: Connection timed out"},
      {"ws://127.0.0.1:" + std::to_string(closed_port), "WebSocket 连接失败: Connection refused"},
      {"WS://127.0.0.1:" + std::to_string(closed_port), "WebSocket 连接失败: URL error: invalid port"},
      {"ws://127.0.0.1:99999", "WebSocket 连接失败: URL error: invalid port"},
      {"ws:///path", "WebSocket 连接失败: URL error: empty host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto socket = open_gateway_connection(c.url, "");
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error(), c.error);
  }
  // Puts the default limits back for later tests.
  gateway::set_gateway_timing_for_tests(std::nullopt);
}

TEST(GatewayHandshake, IdentityErrorStopsBeforeAnySocket) {
  TempHome home;
  // The identity's private key fails base64 decoding, so the call returns before any connect
  // attempt to port 1.
  home.write("identity/device.json", R"({"privateKey":"abc=","publicKey":"abc"})");
  // Nothing listens on this address; the identity fails first.
  auto socket = open_gateway_connection("ws://127.0.0.1:1", "");
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error(), "Base64 解码失败: Invalid padding");
}

}  // namespace
}  // namespace marlune::gateway
