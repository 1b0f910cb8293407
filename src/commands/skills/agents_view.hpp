#pragma once
// What the skills need to know of agents: the workspace folder a skill is
// copied into, read straight from brimhold.json.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::skills {

struct AgentRef {
  std::string id;
  std::string name;
  std::optional<std::string> workspace;  // as configured, when it is set
};

// The agents of "/agents/list" that have a text id, in list order.
std::vector<AgentRef> agents_of_config(const json::Value& doc);
// The workspace folder of an agent, by the gateway's one rule
// (gateway::agent_workspace_folder): the workspace configured for it, "~/"
// expanded; else the default folder for its id. A configured relative path
// is refused with its text, so no skill lands in the working folder.
Result<std::string> agent_workspace_dir(const std::string& agent_id, const json::Value* doc);
// <workspace>/skills, reading brimhold.json for a configured workspace.
Result<std::string> get_agent_skills_dir(const std::string& agent_id);

}  // namespace marlune::skills
