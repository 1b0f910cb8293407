// What the chat's connection commands write to the log.
#include "commands/chat/chat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/command.hpp"
#include "core/log.hpp"
#include "gateway/address.hpp"
#include "gateway/client/client.hpp"

namespace marlune::chat {
namespace {

using json::Value;

TEST(ChatConnect, TheLoggedAddressCarriesNoCredentials) {
  struct Case {
    const char* what;
    const char* url;
    std::vector<std::string> hidden;
  };
  // Each hidden list holds the credential parts of its URL (user info, fragment, query token); the
  // address must still appear in the log while none of those parts does.
  const Case cases[] = {
      {"user, password and fragment", "ws://user:PASS@127.0.0.1:18789/#TOKEN", {"user", "PASS", "TOKEN"}},
      {"query token", "ws://127.0.0.1:18789/?token=QTOKEN", {"QTOKEN"}},
      {"no scheme", "admin:SECRETPW@127.0.0.1:18789", {"admin", "SECRETPW"}},
  };
  // The gateway counts as down, so nothing is dialled and nothing is stored.
  gateway::set_gateway_port_for_tests(uint16_t(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
    // Debug level, so lines logged only at debug level are searched too.
    log::init("debug", "never", false);
    auto reply = connect_gateway(command::Args("connect_gateway", Value{{"config", {{"url", c.url}, {"token", ""}}}}));
    // The sink and level are restored before any ASSERT can return from the test, so later tests
    // do not log into this lambda.
    log::set_sink(nullptr);
    log::init("", "never", false);
    ASSERT_TRUE(reply.ok()) << reply.error();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    // Finding the host and port shows the address was logged at all, so the secret checks cannot
    // pass on an empty log.
    EXPECT_NE(all.find("127.0.0.1:18789"), std::string::npos) << all;
    for (const auto& secret : c.hidden) EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  gateway::set_gateway_port_for_tests(std::nullopt);
}

}  // namespace
}  // namespace marlune::chat
