#pragma once
// The gateway's address and token.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::gateway {

// Loopback host used in both address forms.
inline constexpr const char* kLoopbackHost = "127.0.0.1";
// The port the gateway listens on.
inline constexpr uint16_t kGatewayPort = 18789;

// The port the service is started on, looked for and connected to: always
// kGatewayPort in the program; tests move it so that parallel runs do not
// collide (nullopt or 0 restores the default).
uint16_t gateway_port();
void set_gateway_port_for_tests(std::optional<uint16_t> port);
// For end-to-end runs of the whole program: reads MARLUNE_GATEWAY_PORT
// (1-65535) into the override above. The program calls it only when
// started for automation; a normal start never looks at the variable.
// Returns the port taken, if any.
std::optional<uint16_t> apply_test_port_from_env();


// 48 lower-case hexadecimal digits from the system's secure random source.
Result<std::string> generate_gateway_token();
// The stored token, or a new one written into the document.
Result<std::string> get_or_create_gateway_token();
// The stored /gateway/port when it is an integer in 1-65535, else
// kGatewayPort: a port outside that range counts as absent rather than
// wrapping round to some unrelated port.
uint16_t gateway_port_of(const json::Value& doc);

}  // namespace marlune::gateway
