#pragma once
// Deleting an agent: its entry first, its folders only once brimhold.json
// has been written without it.
#include <functional>

#include "commands/agents/editing.hpp"
#include "core/result.hpp"

namespace marlune::agents {

using EditFn = Status (*)(const std::function<Status(json::Value& doc)>& edit);

// `edit` is gateway::edit_gateway_config outside tests.
Status delete_agent_and_folders(const DeleteAgentParams& p, EditFn edit);

}  // namespace marlune::agents
