#include <gtest/gtest.h>

#include "gateway/address.hpp"
#include "gateway/client/client.hpp"
#include "unit/gateway/client/test_support.hpp"

namespace marlune::gateway {
namespace {

using nlohmann::json;
using testing::closed_port;
using testing::FakeGateway;
using testing::TempHome;

// Every test starts and ends with no stored settings.
//
// The usual time limits stay: every peer here answers, and none of these
// tests is about a peer that keeps silent. Short waits for an answer would
// only measure how loaded the machine is: with a 150 ms wait for the next
// frame, a fake gateway that was not scheduled for that long failed the
// handshake with "等待 challenge 超时".
class GatewaySettings : public ::testing::Test {
 protected:
  void SetUp() override { clear_gateway_connection(); }
  void TearDown() override {
    clear_gateway_connection();
    set_gateway_port_for_tests(std::nullopt);
  }
  TempHome home_;
};

TEST_F(GatewaySettings, AddressFromConfiguration) {
  struct Case {
    json doc;
    const char* url;    // empty: error expected
    const char* error;
  };
  const json auth = {{"token", "t"}};
  const Case cases[] = {
      {{{"gateway", {{"auth", auth}}}}, "ws://127.0.0.1:18789", ""},
      {{{"gateway", {{"auth", auth}, {"port", 18800}}}}, "ws://127.0.0.1:18800", ""},
      {{{"gateway", {{"auth", auth}, {"port", "18800"}}}}, "ws://127.0.0.1:18789", ""},
      {{{"gateway", {{"auth", auth}, {"port", 70000}}}}, "ws://127.0.0.1:18789", ""},
      {{{"gateway", {{"auth", auth}, {"port", 0}}}}, "ws://127.0.0.1:18789", ""},
      {{{"gateway", {{"auth", auth}, {"port", -5}}}}, "ws://127.0.0.1:18789", ""},
      {{{"gateway", {{"auth", auth}, {"port", 18800.5}}}}, "ws://127.0.0.1:18789", ""},
      {{{"gateway", {{"auth", {{"token", ""}}}}}}, "ws://127.0.0.1:18789", ""},
      {{{"gateway", {{"port", 18800}}}}, "", "配置中未找到 gateway token"},
      {{{"gateway", nullptr}}, "", "配置中未找到 gateway token"},
      {{{"gateway", {{"auth", {{"token", 5}}}}}}, "", "配置中未找到 gateway token"},
      {{{"models", json::object()}}, "", "配置中未找到 gateway 配置"},
      {json::array(), "", "配置中未找到 gateway 配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    auto settings = gateway_settings_from_config(c.doc);
    if (*c.url) {
      ASSERT_TRUE(settings.ok()) << settings.error();
      EXPECT_EQ(settings->url, c.url);
    } else {
      ASSERT_FALSE(settings.ok());
      EXPECT_EQ(settings.error(), c.error);
    }
  }
}

TEST_F(GatewaySettings, StoredSettingsComeFirst) {
  FakeGateway fake(json{{"token", "good"}});
  const std::string config_for_fake =
      json{{"gateway", {{"port", fake.port()}, {"auth", {{"token", "good"}}}}}}.dump();
  struct Case {
    const char* name;
    std::optional<ConnectionSettings> stored;
    std::string config;  // empty: no brimhold.json
    bool gateway_up;
    const char* get_error;     // get_gateway_connection; empty: success
    const char* ensure_error;  // ensure_gateway_connection; empty: success
  };
  const ConnectionSettings good{fake.url(), "good"};
  const ConnectionSettings refused{fake.url(), "bad"};
  const Case cases[] = {
      {"nothing stored, gateway down", std::nullopt, "", false, "未连接到 Gateway，请先配置并连接",
       "未连接到 Gateway，请先配置并连接"},
      {"nothing stored, gateway up, no config", std::nullopt, "", true, "未连接到 Gateway，请先配置并连接",
       "未连接到 Gateway，请先配置并连接"},
      {"nothing stored, automatic connection from the config", std::nullopt, config_for_fake, true,
       "未连接到 Gateway，请先配置并连接", ""},
      {"stored, gateway down", good, config_for_fake, false, "Gateway 服务未运行，请先启动服务",
       "未连接到 Gateway，请先配置并连接"},
      {"stored and working", good, "", true, "", ""},
      // A refused token is reported as it is; the config is not tried.
      {"stored but refused", refused, config_for_fake, true, "连接失败: unauthorized: gateway token mismatch",
       "连接失败: unauthorized: gateway token mismatch"},
  };
  const uint16_t down = closed_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_gateway_connection();
    if (c.stored) set_gateway_connection(c.stored->url, c.stored->token);
    std::filesystem::remove(home_.gateway_home() + "/brimhold.json");
    if (!c.config.empty()) home_.write("brimhold.json", c.config);
    set_gateway_port_for_tests(c.gateway_up ? fake.port() : down);

    auto got = get_gateway_connection();
    EXPECT_EQ(got.ok() ? std::string() : got.error(), c.get_error);
    auto ensured = ensure_gateway_connection();
    EXPECT_EQ(ensured.ok() ? std::string() : ensured.error(), c.ensure_error);
  }

  // The automatic connection stored what it used.
  clear_gateway_connection();
  home_.write("brimhold.json", config_for_fake);
  set_gateway_port_for_tests(fake.port());
  ASSERT_TRUE(ensure_gateway_connection().ok());
  ASSERT_TRUE(stored_gateway_connection().has_value());
  EXPECT_EQ(stored_gateway_connection()->url, "ws://127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(stored_gateway_connection()->token, "good");
  EXPECT_TRUE(is_gateway_connected());
}

TEST_F(GatewaySettings, AutomaticConnectionErrors) {
  FakeGateway fake(json::object());
  struct Case {
    const char* name;
    bool gateway_up;
    std::optional<std::string> config;  // nullopt: no file; "/dir": a folder at the path
    const char* error;                  // exact, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"gateway down", false, std::string("{}"), "Gateway 服务未运行"},
      {"no config file", true, std::nullopt, "配置文件不存在"},
      {"config not JSON", true, std::string("{nope"), "解析配置文件失败: "},
      {"config unreadable", true, std::string("/dir"), "读取配置文件失败: "},
      {"config not UTF-8", true, std::string("{\"gateway\":{\"auth\":{\"token\":\"\xff\"}}}"),
       "读取配置文件失败: stream did not contain valid UTF-8"},
      {"no gateway section", true, std::string("{}"), "配置中未找到 gateway 配置"},
  };
  const uint16_t down = closed_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = home_.gateway_home() + "/brimhold.json";
    std::filesystem::remove_all(path);
    if (c.config == "/dir") std::filesystem::create_directories(path);
    else if (c.config) home_.write("brimhold.json", *c.config);
    set_gateway_port_for_tests(c.gateway_up ? fake.port() : down);
    auto socket = auto_connect_gateway();
    ASSERT_FALSE(socket.ok());
    const std::string expected = c.error;
    if (expected.ends_with(": ")) EXPECT_TRUE(socket.error().starts_with(expected)) << socket.error();
    else EXPECT_EQ(socket.error(), expected);
    EXPECT_FALSE(stored_gateway_connection().has_value());
  }
}

}  // namespace
}  // namespace marlune::gateway
