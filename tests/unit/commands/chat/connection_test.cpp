// The chat page's connection commands: connect, status and disconnect, with
// the stored pair they leave behind.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "command/command.hpp"
#include "commands/chat/chat.hpp"
#include "gateway/address.hpp"
#include "gateway/client/client.hpp"
#include "unit/gateway/client/test_support.hpp"

namespace marlune::chat {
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
class ChatConnection : public ::testing::Test {
 protected:
  void SetUp() override { gateway::clear_gateway_connection(); }
  void TearDown() override {
    gateway::clear_gateway_connection();
    gateway::set_gateway_port_for_tests(std::nullopt);
  }
  TempHome home_;
};

std::string call(command::Reply (*body)(const command::Args&), const char* name, json args) {
  auto reply = body(command::Args(name, std::move(args)));
  return reply.ok() ? *reply : "error: " + reply.error();
}

TEST_F(ChatConnection, ChatPageCommands) {
  FakeGateway fake(json::object());
  const uint16_t down = closed_port();
  struct Step {
    const char* name;
    bool gateway_up;
    command::Reply (*body)(const command::Args&);
    const char* command;
    json args;
    const char* answer;
    std::optional<std::string> stored_url;
  };
  const json config = {{"url", "ws://first"}, {"token", ""}};
  const Step steps[] = {
      {"status before any connect", true, check_gateway_status, "check_gateway_status", json::object(),
       R"({"connected":false,"running":true})", std::nullopt},
      {"connect while the port is closed", false, connect_gateway, "connect_gateway", {{"config", config}},
       R"({"success":false})", std::nullopt},
      {"connect with an empty token", true, connect_gateway, "connect_gateway", {{"config", config}},
       R"({"success":true})", "ws://first"},
      {"status while connected", true, check_gateway_status, "check_gateway_status", json::object(),
       R"({"connected":true,"running":true})", "ws://first"},
      {"a later connect with the port closed keeps the pair", false, connect_gateway, "connect_gateway",
       {{"config", {{"url", "ws://second"}, {"token", "x"}, {"password", "p"}}}}, R"({"success":false})", "ws://first"},
      {"status with the port closed", false, check_gateway_status, "check_gateway_status", json::object(),
       R"({"connected":false,"running":false})", "ws://first"},
      {"connect replaces the pair", true, connect_gateway, "connect_gateway",
       {{"config", {{"url", "any text"}, {"token", "x"}, {"password", nullptr}}}}, R"({"success":true})", "any text"},
      {"disconnect", true, disconnect_gateway, "disconnect_gateway", json::object(), "null", std::nullopt},
      {"disconnect again", true, disconnect_gateway, "disconnect_gateway", json::object(), "null", std::nullopt},
      {"config without token", true, connect_gateway, "connect_gateway", {{"config", {{"url", "u"}}}},
       "error: invalid args `config` for command `connect_gateway`: missing field `token`", std::nullopt},
      {"config with a numeric url", true, connect_gateway, "connect_gateway",
       {{"config", {{"url", 1}, {"token", ""}}}},
       "error: invalid args `config` for command `connect_gateway`: invalid type: integer `1`, expected a string",
       std::nullopt},
      {"no config", true, connect_gateway, "connect_gateway", json::object(),
       "error: invalid args `config` for command `connect_gateway`: command connect_gateway missing required key "
       "config",
       std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    gateway::set_gateway_port_for_tests(s.gateway_up ? fake.port() : down);
    std::string answer = call(s.body, s.command, s.args);
    EXPECT_EQ(json::parse(answer, nullptr, false).is_discarded() ? answer : json::parse(answer).dump(), s.answer);
    auto stored = gateway::stored_gateway_connection();
    EXPECT_EQ(stored ? std::optional<std::string>(stored->url) : std::nullopt, s.stored_url);
  }
}

}  // namespace
}  // namespace marlune::chat
