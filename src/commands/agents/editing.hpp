#pragma once
// Editing the agent entries, the built-in agent's skills and the channel
// bindings of brimhold.json. Entries are changed in place as raw JSON: keys
// Marlune does not model, and entries it cannot decode, stay as they are.
// The commands run these functions inside gateway::edit_gateway_config.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agents/agent_list.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace marlune::agents {

struct CreateAgentParams {
  std::string name;
  std::optional<std::string> workspace;
  std::optional<std::string> model;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::vector<std::string> skills;
};
MARLUNE_RECORD(CreateAgentParams,
               rec::req("name", &CreateAgentParams::name),
               rec::opt("workspace", &CreateAgentParams::workspace),
               rec::opt("model", &CreateAgentParams::model),
               rec::opt("description", &CreateAgentParams::description),
               rec::opt("avatar", &CreateAgentParams::avatar),
               rec::def("skills", &CreateAgentParams::skills));

struct UpdateAgentParams {
  std::string agentId;
  std::optional<std::string> name;
  std::optional<std::string> workspace;
  // A text sets the agent's own model; null removes it, so the agent follows
  // the default model again (model_cleared); no key leaves it.
  std::optional<std::string> model;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::vector<std::string>> skills;
  // Set from the params as sent (model_given_as_null), not read by the record.
  bool model_cleared = false;
};
MARLUNE_RECORD(UpdateAgentParams,
               rec::req("agentId", &UpdateAgentParams::agentId),
               rec::opt("name", &UpdateAgentParams::name),
               rec::opt("workspace", &UpdateAgentParams::workspace),
               rec::opt("model", &UpdateAgentParams::model),
               rec::opt("description", &UpdateAgentParams::description),
               rec::opt("avatar", &UpdateAgentParams::avatar),
               rec::opt("skills", &UpdateAgentParams::skills));

struct DeleteAgentParams {
  std::string agentId;
  bool deleteFiles = true;
};
MARLUNE_RECORD(DeleteAgentParams,
               rec::req("agentId", &DeleteAgentParams::agentId),
               rec::def("deleteFiles", &DeleteAgentParams::deleteFiles));

struct SetDefaultAgentParams {
  std::string agentId;
};
MARLUNE_RECORD(SetDefaultAgentParams, rec::req("agentId", &SetDefaultAgentParams::agentId));

struct AgentChannelBinding {
  std::string channel;
  std::optional<std::string> account_id;
};
MARLUNE_RECORD(AgentChannelBinding,
               rec::req("channel", &AgentChannelBinding::channel),
               rec::opt("account_id", &AgentChannelBinding::account_id));

struct SetAgentBindingsParams {
  std::string agentId;
  std::vector<AgentChannelBinding> bindings;
};
MARLUNE_RECORD(SetAgentBindingsParams,
               rec::req("agentId", &SetAgentBindingsParams::agentId),
               rec::req("bindings", &SetAgentBindingsParams::bindings));

// ---------------------------------------------------------------------------
// Agent entries

// The raw entry of the first record with this id, turned into an object when
// it was stored in array form. Fails with the not-found text.
Result<json::Value*> find_agent_entry(json::Value& doc, std::string_view id);
// Whether the params of an update give the model as null (the record reads
// null and no key alike), in the object or in the array form.
bool model_given_as_null(const json::Value& params);
// Applies the given fields of an update to one entry object (name, workspace,
// model, skills, identity name and emoji). Keys it does not set stay.
void apply_agent_update(json::Value& entry, const UpdateAgentParams& p);
// Marks one agent as the default and clears the flag everywhere else.
Status apply_set_default_agent(json::Value& doc, std::string_view id);

// What deleting an agent removed from the list, for cleaning up its folders.
struct DeletedAgent {
  AgentConfig record;
  // Every folder still used by another agent, the built-in one included.
  std::vector<std::string> other_workspaces;
  // The gateway's own folders of the entries left: each one's agentDir, and
  // "<gateway folder>/agents/<id>" for each id (an entry of the same id may
  // remain). Texts as stored.
  std::vector<std::string> other_agent_dirs;
};
Result<DeletedAgent> apply_delete_agent(json::Value& doc, std::string_view id);

// ---------------------------------------------------------------------------
// The built-in agent's skills

// Refuses any id but "default": "智能体 \"{}\" 不是内置智能体".
Status check_builtin_id(std::string_view id);
Status apply_assign_builtin_skill(json::Value& doc, const std::string& skill_id);
void apply_remove_builtin_skill(json::Value& doc, const std::string& skill_id);

// ---------------------------------------------------------------------------
// Channel bindings

// One stored binding's agent, channel and account. Each item is read on its
// own: one without a text agent or channel is skipped, and a value of
// another type anywhere else in it is not looked at (an account of another
// type reads as none).
struct BindingView {
  std::string agent_id;
  std::string channel;
  std::optional<std::string> account_id;
};
std::vector<BindingView> read_agent_bindings(const json::Value& doc);
// The keys of /channels, in order.
std::vector<std::string> available_channels(const json::Value& doc);
// Sets which channels route to the agent. A stored item of the agent whose
// channel is sent stays as stored, in its place; a sent channel without one
// gets a new {type "route", agent_id, match {channel[, account_id]}} item at
// the end; the agent's items of channels not sent go. Every other stored
// entry, an item of the agent without a text channel included, keeps its
// place and its text, decodable or not.
Status apply_set_agent_bindings(json::Value& doc, const SetAgentBindingsParams& p);

// ---------------------------------------------------------------------------
// Answers

// get_agents_list: {agents, defaultId}. Reads IDENTITY.md of each workspace.
json::Ordered build_agents_list(const json::Value& doc);
// get_agent_by_id's entry, or the not-found text.
Result<AgentListEntry> build_agent_by_id(const json::Value& doc, std::string_view id);
// The entry update_agent answers for a record.
AgentListEntry updated_entry(const AgentConfig& a, const std::optional<std::string>& default_model,
                             std::string updated_at);
// get_builtin_agents: {agents: [BuiltinAgentEntry...]}.
json::Ordered build_builtin_agents(const json::Value& doc);

}  // namespace marlune::agents
