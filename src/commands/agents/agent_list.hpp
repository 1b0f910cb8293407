#pragma once
// The gateway's agents as brimhold.json holds them at /agents/list, and the
// lookups of the agents commands: which agents exist, and where an agent
// keeps its workspace. (The skills pages read the list their own, more
// lenient way: one bad entry does not hide the others there.)
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "gateway/paths.hpp"

namespace marlune::agents {

using gateway::kBuiltinAgentId;

struct AgentModelConfigFull {
  std::optional<std::string> primary;
  std::vector<std::string> fallbacks;
};
MARLUNE_RECORD(AgentModelConfigFull,
               rec::opt_skip("primary", &AgentModelConfigFull::primary),
               rec::def_skip_empty("fallbacks", &AgentModelConfigFull::fallbacks));

struct AgentIdentityConfig {
  std::optional<std::string> name;
  std::optional<std::string> theme;
  std::optional<std::string> emoji;
  std::optional<std::string> avatar;
};
MARLUNE_RECORD(AgentIdentityConfig,
               rec::opt_skip("name", &AgentIdentityConfig::name),
               rec::opt_skip("theme", &AgentIdentityConfig::theme),
               rec::opt_skip("emoji", &AgentIdentityConfig::emoji),
               rec::opt_skip("avatar", &AgentIdentityConfig::avatar));

// One entry of /agents/list.
struct AgentConfig {
  std::string id;
  bool is_default = false;
  std::optional<std::string> name;
  std::optional<std::string> workspace;
  std::optional<std::string> agentDir;
  std::optional<AgentModelConfigFull> model;
  std::vector<std::string> skills;
  std::optional<AgentIdentityConfig> identity;
};
MARLUNE_RECORD(AgentConfig,
               rec::req("id", &AgentConfig::id),
               rec::def_skip_default("default", &AgentConfig::is_default),
               rec::opt_skip("name", &AgentConfig::name),
               rec::opt_skip("workspace", &AgentConfig::workspace),
               rec::opt_skip("agentDir", &AgentConfig::agentDir),
               rec::opt_skip("model", &AgentConfig::model),
               rec::def_skip_empty("skills", &AgentConfig::skills),
               rec::opt_skip("identity", &AgentConfig::identity));

// An agent as the page receives it: every key always written, null for none.
struct AgentListEntry {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  bool isDefault = false;
  bool isBuiltin = false;
  std::optional<std::string> workspace;
  std::optional<std::string> model;
  std::vector<std::string> skills;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
};
MARLUNE_RECORD(AgentListEntry,
               rec::req("id", &AgentListEntry::id),
               rec::req("name", &AgentListEntry::name),
               rec::opt("description", &AgentListEntry::description),
               rec::opt("avatar", &AgentListEntry::avatar),
               rec::req("isDefault", &AgentListEntry::isDefault),
               rec::req("isBuiltin", &AgentListEntry::isBuiltin),
               rec::opt("workspace", &AgentListEntry::workspace),
               rec::opt("model", &AgentListEntry::model),
               rec::req("skills", &AgentListEntry::skills),
               rec::opt("createdAt", &AgentListEntry::createdAt),
               rec::opt("updatedAt", &AgentListEntry::updatedAt));

// The whole list, or the empty list when /agents/list is missing, is not an
// array, or any one element fails to decode (the list is all or nothing).
std::vector<AgentConfig> read_agent_list(const json::Value& doc);
// Position of the first record whose id equals `id` byte for byte.
std::optional<std::size_t> find_agent_index(const std::vector<AgentConfig>& list, std::string_view id);
// The text at /agents/defaults/model/primary, unchanged.
std::optional<std::string> read_default_model(const json::Value& doc);
// A decimal id from 10000 to 999999998.
std::string generate_agent_id();
// Draws ids until one is not taken by any entry of /agents/list, decodable
// or not. `draw` is generate_agent_id outside tests.
std::string draw_unused_agent_id(const json::Value& doc, const std::function<std::string()>& draw);

// The two default folders live with the gateway's folder, where the skills
// find them too.
using gateway::get_agent_workspace_dir;
using gateway::get_default_workspace_dir;
// The built-in agent's workspace text: the workspace of the first "default"
// entry when it has one, else get_default_workspace_dir().
std::string builtin_workspace_dir(const std::vector<AgentConfig>& list);

// The stored form of a record (absent values and a false default, empty
// skills left out).
json::Value agent_config_to_json(const AgentConfig& a);
json::Value identity_to_json(const AgentIdentityConfig& i);
// Compact JSON text of a page entry, keys in table order.
std::string write_agent_list_entry(const AgentListEntry& e);

// Appends one entry object to /agents/list, creating `agents` and the list
// when missing; the entries already there stay as they are. A document whose
// shape leaves no list to append to (not an object, `agents` or the list of
// another type) is refused with a text and left unchanged.
Status append_agent_entry(json::Value& doc, json::Value entry);

// "智能体 \"<id>\" 不存在"
std::string agent_not_found(std::string_view id);

}  // namespace marlune::agents
