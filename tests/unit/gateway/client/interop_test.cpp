#include <gtest/gtest.h>

#include <filesystem>

#include "unit/gateway/client/test_support.hpp"

namespace marlune::gateway {
namespace {

using nlohmann::json;

// The client against a peer built on python3-websockets and
// python3-cryptography: nothing shared with our own code or our fake.
TEST(GatewayInterop, IndependentPeer) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no system python3";
  testing::TempHome home;
  testing::PatientTimeLimits limits;
  testing::PeerProcess peer({python, MARLUNE_GATEWAY_PEER_PY, "--port", "0", "--token", "tok|en"});
  if (peer.port() == 0) GTEST_SKIP() << "python3-websockets is not installed";

  auto socket = open_gateway_connection(peer.url(), "tok|en");
  ASSERT_TRUE(socket.ok()) << socket.error();
  // The peer pushes an event before each answer.
  const json params = {{"text", "你好"}, {"n", 3}};
  auto echoed = send_gateway_request(*socket, "echo", params);
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(*echoed, params);
  auto refused = send_gateway_request(*socket, "other", json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unknown method");

  auto wrong = open_gateway_connection(peer.url(), "other");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "连接失败: token mismatch");
}

}  // namespace
}  // namespace marlune::gateway

namespace marlune::gateway {
namespace {

// wss: the chain is checked against the trust store (pointed at a test CA
// through SSL_CERT_FILE, which OpenSSL's default paths honour), the host
// name must match the certificate, and the name goes out as SNI.
TEST(GatewayInterop, SecureWebSocketVerification) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no system python3";
  testing::TempHome home;
  testing::PatientTimeLimits limits;
  const std::string dir = home.path() + "/tls";
  std::filesystem::create_directories(dir);
  testing::PeerProcess peer({python, MARLUNE_GATEWAY_PEER_PY, "--port", "0", "--tls-dir", dir});
  if (peer.port() == 0) GTEST_SKIP() << "python3-websockets or python3-cryptography is not installed";
  const std::string port = std::to_string(peer.port());

  std::optional<std::string> old_cert_file;
  if (const char* v = getenv("SSL_CERT_FILE")) old_cert_file = v;
  struct Case {
    const char* name;
    std::string url;
    bool trust_test_ca;
    bool connects;
  };
  const Case cases[] = {
      {"trusted CA, matching name", "wss://localhost:" + port, true, true},
      {"https address becomes wss", "https://localhost:" + port, true, true},
      {"trusted CA, name not in the certificate", "wss://127.0.0.1:" + port, true, false},
      {"system store only", "wss://localhost:" + port, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trust_test_ca) setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    else if (old_cert_file) setenv("SSL_CERT_FILE", old_cert_file->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
    auto socket = open_gateway_connection(c.url, "");
    if (!c.connects) {
      ASSERT_FALSE(socket.ok());
      EXPECT_TRUE(socket.error().starts_with("WebSocket 连接失败: ")) << socket.error();
      EXPECT_NE(socket.error().find("certificate verify failed"), std::string::npos) << socket.error();
      continue;
    }
    ASSERT_TRUE(socket.ok()) << socket.error();
    auto sni = send_gateway_request(*socket, "sni", json::object());
    ASSERT_TRUE(sni.ok()) << sni.error();
    EXPECT_EQ((*sni)["sni"], "localhost");
  }
  if (old_cert_file) setenv("SSL_CERT_FILE", old_cert_file->c_str(), 1);
  else unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace marlune::gateway

namespace marlune::gateway {
namespace {

// The stand-in gateway tool hands `gateway --port N` to the fake gateway,
// which then checks the token the service gives every gateway process.
TEST(GatewayInterop, StartedThroughTheStandInTool) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no system python3";
  testing::TempHome home;
  testing::PatientTimeLimits limits;
  setenv("BRIMHOLD_FAKE_GATEWAY_CMD", MARLUNE_FAKE_GATEWAY, 1);
  setenv("BRIMHOLD_GATEWAY_TOKEN", "from-service", 1);
  unsetenv("FAKE_GATEWAY_SCENARIO");
  testing::PeerProcess gateway({python, MARLUNE_SOURCE_DIR "/tests/fakes/brimhold", "gateway", "--port", "0"});
  unsetenv("BRIMHOLD_FAKE_GATEWAY_CMD");
  unsetenv("BRIMHOLD_GATEWAY_TOKEN");
  ASSERT_NE(gateway.port(), 0);

  struct Case {
    const char* token;
    const char* error;  // empty: connects
  };
  for (const Case c : {Case{"from-service", ""}, Case{"other", "连接失败: unauthorized: gateway token mismatch"}}) {
    auto socket = open_gateway_connection(gateway.url(), c.token);
    EXPECT_EQ(socket.ok() ? std::string() : socket.error(), c.error);
  }
}

}  // namespace
}  // namespace marlune::gateway
