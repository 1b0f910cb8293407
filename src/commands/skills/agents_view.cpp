/*
 * Lists the agents of a parsed config and finds where an agent's skills belong: the agent's
 * configured workspace, if any, goes to gateway::agent_workspace_folder, and "/skills" is appended
 * to the result.
 */
#include "commands/skills/agents_view.hpp"

#include <nlohmann/json.hpp>

#include "gateway/paths.hpp"
#include "gateway/store.hpp"

namespace marlune::skills {

std::vector<AgentRef> agents_of_config(const json::Value& doc) {
  std::vector<AgentRef> out;
  const json::Value* list = json::find_at_pointer(doc, "/agents/list");
  // A missing or non-array list yields no agents rather than an error.
  if (!list || !list->is_array()) return out;
  for (const auto& a : *list) {
    if (!a.is_object()) continue;
    auto id = a.find("id");
    if (id == a.end() || !id->is_string()) continue;
    AgentRef r;
    r.id = id->get<std::string>();
    // Name order: own "name" text, then "/identity/name", then a fixed placeholder.
    if (auto n = a.find("name"); n != a.end() && n->is_string()) {
      r.name = n->get<std::string>();
    } else if (const std::string* idn = json::find_text_at_pointer(a, "/identity/name")) {
      r.name = *idn;
    } else {
      r.name = "未命名智能体";
    }
    if (auto w = a.find("workspace"); w != a.end() && w->is_string()) r.workspace = w->get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> agent_workspace_dir(const std::string& agent_id, const json::Value* doc) {
  std::optional<std::string> stored;
  if (doc) {
    for (auto& a : agents_of_config(*doc)) {
      // The first agent with this id wins; with no match, the default folder for the id is used.
      if (a.id == agent_id) {
        stored = std::move(a.workspace);
        break;
      }
    }
  }
  return gateway::agent_workspace_folder(agent_id, stored);
}

Result<std::string> get_agent_skills_dir(const std::string& agent_id) {
  auto doc = gateway::read_gateway_config();
  // When the config cannot be read, nullptr is passed, so the default folder is used.
  auto dir = agent_workspace_dir(agent_id, doc ? &*doc : nullptr);
  if (!dir) return dir;
  return *dir + "/skills";
}

}  // namespace marlune::skills
