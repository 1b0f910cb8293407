#pragma once
// Chat and sessions: the commands the chat page calls.
#include <optional>
#include <string>
#include <string_view>

#include "app/command.hpp"

namespace marlune::chat {

inline constexpr std::string_view kLogTarget = "marlune::commands::chat";

// The settings the chat page sends; only url and token are kept.
struct GatewayConnectConfig {
  std::string url;
  std::string token;
  std::optional<std::string> password;
};

app::Reply connect_gateway(const app::Args& args);
app::Reply disconnect_gateway(const app::Args& args);
app::Reply check_gateway_status(const app::Args& args);

}  // namespace marlune::chat
