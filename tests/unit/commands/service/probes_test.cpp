#include "commands/service/probes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/service_sandbox.hpp"

namespace marlune::service {
namespace {

using marlune::testing::free_port;
using marlune::testing::Sandbox;
using nlohmann::json;

// A socket listening on 127.0.0.1 (or `addr`) for as long as it lives.
struct Listener {
  // Stays -1 if socket() fails; none of the socket calls below have their results checked.
  int fd = -1;
  uint16_t port = 0;
  // Binds with port 0 so the kernel chooses a free port, which getsockname then reads back.
  explicit Listener(const char* addr = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order, so ntohs converts it to the host value kept in port.
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A failing --version run still counts as installed; the version is null both then and when the
// tool is absent.
TEST(GatewayToolQuestions, VersionAndPresence) {
  struct Case {
    const char* name;
    bool with_cli;
    const char* scenario;
    const char* version_json;
    bool installed;
  } cases[] = {
      {"prints a version", true, R"({"version": "1.2.3"})", "\"1.2.3\"", true},
      {"version run fails but the tool is there", true,
       R"({"responses": {"--version": {"stderr": "broken", "exit": 1}}})", "null", true},
      {"no tool", false, "", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.with_cli) box.install_cli(c.scenario);
    auto v = get_brimhold_version(command::Args("get_brimhold_version", json::object()));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.version_json);
    // Counting the recorded calls before the presence check shows whether that check ran the tool
    // at all.
    auto before = box.cli_records().size();
    auto i = check_brimhold_installed(command::Args("check_brimhold_installed", json::object()));
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(*i, c.installed ? "true" : "false");
    EXPECT_EQ(box.cli_records().size(), before) << "presence is checked without running the tool";
  }
}

TEST(PortInUse, GatewayPortAsksTheGatewayOtherPortsConnect) {
  Sandbox box;
  Listener open_port;
  Listener gateway_impostor;
  Listener other_address("127.0.0.2");
  gateway::set_gateway_port_for_tests(gateway_impostor.port);
  box.install_cli(R"({"responses": {"health": {"stderr": "Gateway not reachable", "exit": 1}}})");

  struct Case {
    const char* name;
    uint16_t port;
    bool in_use;
  } cases[] = {
      {"something listens", open_port.port, true},
      {"nothing listens", free_port(), false},
      {"only another address", other_address.port, false},
      {"gateway port taken by another program", gateway_impostor.port, false},
  };
  for (const auto& c : cases) {
    auto r = check_port_in_use(command::Args("check_port_in_use", json{{"port", c.port}}));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.in_use ? "true" : "false") << c.name;
  }
  auto records = box.cli_records();
  ASSERT_EQ(records.size(), 1u);
  // The single health call carries a timeout of 2000.
  EXPECT_EQ(json::parse(records[0])["args"], json({"health", "--timeout", "2000"}));
}

// When health answers OK, the gateway port counts as in use although nothing in this test listens
// on it.
TEST(PortInUse, GatewayPortHealthyWhenTheGatewayAnswers) {
  Sandbox box;
  box.install_cli(R"({"responses": {"health": {"stdout": "Gateway OK"}}})");
  auto r = check_port_in_use(command::Args("check_port_in_use", json{{"port", gateway::gateway_port()}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "true");
}

}  // namespace
}  // namespace marlune::service
