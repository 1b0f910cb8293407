#include <gtest/gtest.h>

#include <filesystem>

#include "gateway_test_support.hpp"

namespace marlune::gateway {
namespace {

using nlohmann::json;

// The client against a peer built on python3-websockets and
// python3-cryptography: nothing shared with our own code or our fake.
TEST(GatewayInterop, IndependentPeer) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no system python3";
  testing::TempHome home;
  testing::ShortTimeLimits limits(std::chrono::milliseconds(2000), std::chrono::milliseconds(5000));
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
