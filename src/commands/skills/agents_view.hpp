#pragma once
// What the skills need to know of agents: the workspace folder a skill is
// copied into, read straight from brimhold.json.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace marlune::skills {

struct AgentRef {
  std::string id;
  std::string name;
  std::optional<std::string> workspace;  // as configured, when it is set
};

// The agents of "/agents/list" that have a text id, in list order.
std::vector<AgentRef> agents_of_config(const json::Value& doc);
// The workspace folder of an agent: the one configured for it when it is an
// absolute path (or starts with "~/"), else <gateway folder>/workspace-<id>.
std::string agent_workspace_dir(const std::string& agent_id, const json::Value* doc);
// <workspace>/skills, reading brimhold.json for a configured workspace.
std::string get_agent_skills_dir(const std::string& agent_id);

}  // namespace marlune::skills
