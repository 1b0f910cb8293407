/*
 * Declares the command bodies of the agents page and of the built-in agent panel. Each takes the
 * decoded call arguments and returns either compact JSON answer text or an error text.
 */
#pragma once
// The agent commands of the agents page and of the built-in agents panel.
#include "command/command.hpp"

namespace marlune::agents {

// Takes no arguments and answers with the agents read from the gateway document.
command::Reply get_agents_list(const command::Args& args);
command::Reply get_agent_by_id(const command::Args& args);
command::Reply create_agent(const command::Args& args);
command::Reply update_agent(const command::Args& args);
command::Reply delete_agent(const command::Args& args);
command::Reply set_default_agent(const command::Args& args);
command::Reply get_available_channels(const command::Args& args);
command::Reply get_agent_bindings(const command::Args& args);
command::Reply set_agent_bindings(const command::Args& args);
command::Reply get_agent_workspace_files(const command::Args& args);
command::Reply save_agent_workspace_file(const command::Args& args);

// The built-in agent (module `topAgent`).
command::Reply get_builtin_agents(const command::Args& args);
// Checks agentId with check_builtin_id before any folder is resolved or written.
command::Reply get_builtin_agent_workspace_files(const command::Args& args);
command::Reply save_builtin_agent_workspace_file(const command::Args& args);
command::Reply get_builtin_agent_skills(const command::Args& args);
command::Reply assign_skill_to_builtin_agent(const command::Args& args);
command::Reply remove_skill_from_builtin_agent(const command::Args& args);

}  // namespace marlune::agents
