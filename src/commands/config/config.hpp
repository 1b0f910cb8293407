#pragma once
// The configuration commands: the whole document, env values, the gateway's
// address and token, and the agent summary for the chat page.
#include "command/command.hpp"

namespace marlune::config {

// Commands.
command::Reply get_config(const command::Args& args);
command::Reply save_config(const command::Args& args);
command::Reply get_env_value(const command::Args& args);
command::Reply save_env_value(const command::Args& args);
command::Reply get_or_create_gateway_token(const command::Args& args);
command::Reply init_gateway_token(const command::Args& args);
command::Reply get_dashboard_url(const command::Args& args);
command::Reply get_gateway_config(const command::Args& args);
command::Reply save_gateway_config(const command::Args& args);
command::Reply get_agents(const command::Args& args);

}  // namespace marlune::config
