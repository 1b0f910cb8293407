#pragma once
// What the skills need to know of agents: their ids and names, and the
// workspace folder a skill is copied into. Read straight from brimhold.json
// here; the agents module's own listing can take its place.
#include <optional>
#include <string>
#include <vector>

#include "command/command.hpp"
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

// The agent overview the skills page loads ({agents: [{id, name, ...}],
// defaultId}), until the agents module answers it.
command::Reply get_agents_list_for_skills(const command::Args& args);

}  // namespace marlune::skills
