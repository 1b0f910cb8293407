#pragma once
// The gateway's address and token.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::gateway {

// Loopback host used in both address forms.
inline constexpr const char* kLoopbackHost = "127.0.0.1";
inline constexpr int kDefaultGatewayPort = 18789;

// Shows a secret masked, counting characters: "" / "****" (1-8) /
// first 4 + "****" (9-16) / first 4 + "****" + last 4.
std::string mask_secret(const std::string& secret);
// 48 lower-case hexadecimal digits from the system's secure random source.
Result<std::string> generate_gateway_token();
// The stored token, or a new one written into the document.
Result<std::string> get_or_create_gateway_token();
// The stored /gateway/port when it is an integer in 1-65535, else 18789.
int gateway_port_of(const json::Value& doc);

}  // namespace marlune::gateway
