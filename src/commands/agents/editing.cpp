#include "commands/agents/editing.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "commands/agents/workspace.hpp"
#include "gateway/paths.hpp"
#include "gateway/store.hpp"

namespace marlune::agents {

namespace {

constexpr std::string_view kBuiltinName = "默认助手";
constexpr std::string_view kBuiltinEmoji = "\U0001F916";
constexpr std::string_view kBuiltinDescription = "通用AI助手，使用配置的主模型进行对话";
constexpr std::string_view kUnnamed = "未命名智能体";

json::Value* raw_list(json::Value& doc) {
  if (!doc.is_object()) return nullptr;
  auto agents = doc.find("agents");
  if (agents == doc.end() || !agents->is_object()) return nullptr;
  auto list = agents->find("list");
  if (list == agents->end() || !list->is_array()) return nullptr;
  return &*list;
}

// The id of a raw entry in either stored form, when it has a text id.
const std::string* raw_id(const json::Value& el) {
  if (el.is_object()) {
    auto it = el.find("id");
    if (it != el.end() && it->is_string()) return it->get_ptr<const std::string*>();
  } else if (el.is_array() && !el.empty() && el[0].is_string()) {
    return el[0].get_ptr<const std::string*>();
  }
  return nullptr;
}

void set_default_flag(json::Value& el, bool on) {
  if (el.is_object()) {
    if (on) el["default"] = true;
    else el.erase("default");
  } else if (el.is_array() && el.size() > 1) {
    el[1] = on;
  }
}

std::optional<std::string> first_of(std::initializer_list<const std::optional<std::string>*> sources) {
  for (const auto* s : sources) {
    if (*s) return **s;
  }
  return std::nullopt;
}

std::optional<std::string> entry_avatar(const std::optional<IdentityFileFields>& file, const AgentConfig& a) {
  const std::optional<std::string> none;
  const auto& fe = file ? file->emoji : none;
  const auto& fa = file ? file->avatar : none;
  const auto& ie = a.identity ? a.identity->emoji : none;
  const auto& ia = a.identity ? a.identity->avatar : none;
  return first_of({&fe, &fa, &ie, &ia});
}

std::optional<std::string> entry_model(const AgentConfig& a, const std::optional<std::string>& default_model) {
  if (a.model && a.model->primary) return a.model->primary;
  return default_model;
}

// The page's entry for a stored agent; `name` is the caller's, since the
// listing prefers the identity file's name and the single-agent answers the
// stored one.
AgentListEntry page_entry(const AgentConfig& a, const std::optional<IdentityFileFields>& file, std::string name,
                          const std::optional<std::string>& default_model) {
  AgentListEntry e;
  e.id = a.id;
  e.name = std::move(name);
  e.description = file ? file->description : std::nullopt;
  e.avatar = entry_avatar(file, a);
  e.isDefault = a.is_default;
  e.isBuiltin = a.id == kBuiltinAgentId;
  e.workspace = a.workspace;
  e.model = entry_model(a, default_model);
  e.skills = a.skills;
  return e;
}

// Adds or removes one skill id in a raw skills value; true when `skills`
// must be replaced by a list holding only the id (assign on a non-list).
void add_skill(json::Value& skills, const std::string& id) {
  if (skills.is_array()) {
    for (const auto& s : skills) {
      if (s.is_string() && s.get_ref<const std::string&>() == id) return;
    }
    skills.push_back(id);
    return;
  }
  skills = json::Value::array({id});
}

void drop_skill(json::Value& skills, const std::string& id) {
  if (!skills.is_array()) return;
  json::Value kept = json::Value::array();
  for (auto& s : skills) {
    if (s.is_string() && s.get_ref<const std::string&>() == id) continue;
    kept.push_back(std::move(s));
  }
  skills = std::move(kept);
}

// The raw entry of the built-in agent. Found by scanning the stored entries
// rather than the decoded list, so an entry hidden by an undecodable
// neighbour is still edited instead of gaining a twin.
json::Value* raw_builtin_entry(json::Value& doc) {
  json::Value* list = raw_list(doc);
  if (!list) return nullptr;
  for (auto& el : *list) {
    const std::string* id = raw_id(el);
    if (id && *id == kBuiltinAgentId) return &el;
  }
  return nullptr;
}

// A stored binding item is read field by field, in either stored form: an
// object, or an array of its values in the order type, agent_id, comment,
// match (and a match array in the order channel, account_id, peer,
// guild_id, team_id, roles). The dialog needs the agent, the channel and the
// account; the other values (peers, guilds, roles, keys we do not know) are
// the gateway's and are never read here, so no type of theirs can hide the
// item.

// The value at `key` of an object, or at `index` of an array.
const json::Value* binding_field(const json::Value* el, std::string_view key, std::size_t index) {
  if (el == nullptr) return nullptr;
  if (el->is_object()) return json::member(el, key);
  if (el->is_array() && el->size() > index) return &(*el)[index];
  return nullptr;
}

const json::Value* binding_match(const json::Value& el) { return binding_field(&el, "match", 3); }

// The agent of a stored item, when it is a text.
std::optional<std::string> binding_agent(const json::Value& el) {
  return json::as_string(binding_field(&el, "agent_id", 1));
}

bool binding_of(const json::Value& el, std::string_view agent) {
  const json::Value* id = binding_field(&el, "agent_id", 1);
  return id && id->is_string() && id->get_ref<const std::string&>() == agent;
}

// The channel of a stored item, when it has a text one.
std::optional<std::string> binding_channel(const json::Value& el) {
  return json::as_string(binding_field(binding_match(el), "channel", 0));
}

// The account of a stored item; a value of another type counts as none.
std::optional<std::string> binding_account(const json::Value& el) {
  return json::as_string(binding_field(binding_match(el), "account_id", 1));
}

json::Ordered text_or_null(const std::optional<std::string>& s) {
  return s ? json::Ordered(*s) : json::Ordered(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Agent entries

Result<json::Value*> find_agent_entry(json::Value& doc, std::string_view id) {
  const auto records = read_agent_list(doc);
  const auto i = find_agent_index(records, id);
  if (!i) return err(agent_not_found(id));
  json::Value& el = (*raw_list(doc))[*i];
  if (!el.is_object()) el = agent_config_to_json(records[*i]);
  return &el;
}

bool model_given_as_null(const json::Value& params) {
  if (params.is_object()) {
    const auto it = params.find("model");
    return it != params.end() && it->is_null();
  }
  // The array form holds the fields in the record's order; the model is the
  // fourth.
  return params.is_array() && params.size() > 3 && params[3].is_null();
}

void apply_agent_update(json::Value& entry, const UpdateAgentParams& p) {
  if (p.name) entry["name"] = *p.name;
  if (p.workspace) entry["workspace"] = *p.workspace;
  if (p.model_cleared) {
    entry.erase("model");
  } else if (p.model) {
    json::Value& m = entry["model"];
    if (m.is_object()) {
      m["primary"] = *p.model;
      m.erase("fallbacks");
    } else {
      m = json::Value{{"primary", *p.model}};
    }
  }
  if (p.skills) {
    if (p.skills->empty()) entry.erase("skills");
    else entry["skills"] = *p.skills;
  }
  json::Value& identity = entry["identity"];
  if (identity.is_array()) {
    auto decoded = rec::decode<AgentIdentityConfig>(identity);
    identity = decoded ? identity_to_json(*decoded) : json::Value::object();
  } else if (!identity.is_object()) {
    identity = json::Value::object();
  }
  if (p.name) identity["name"] = *p.name;
  if (p.avatar) identity["emoji"] = *p.avatar;
}

Status apply_set_default_agent(json::Value& doc, std::string_view id) {
  const auto records = read_agent_list(doc);
  const auto found = find_agent_index(records, id);
  if (!found) return err(agent_not_found(id));
  json::Value& list = *raw_list(doc);
  for (std::size_t i = 0; i < list.size(); ++i) set_default_flag(list[i], i == *found);
  return {};
}

Result<DeletedAgent> apply_delete_agent(json::Value& doc, std::string_view id) {
  auto records = read_agent_list(doc);
  const auto found = find_agent_index(records, id);
  if (!found) return err(agent_not_found(id));
  json::Value& list = *raw_list(doc);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(*found));
  DeletedAgent out{std::move(records[*found]), {}, {}};
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(*found));
  if (out.record.is_default && !list.empty()) set_default_flag(list[0], true);

  const std::string agents_root = gateway::get_gateway_home() + "/agents/";
  for (const auto& r : records) {
    out.other_workspaces.push_back(r.workspace ? *r.workspace : get_agent_workspace_dir(r.id));
    if (r.agentDir) out.other_agent_dirs.push_back(*r.agentDir);
    out.other_agent_dirs.push_back(agents_root + r.id);
  }
  out.other_workspaces.push_back(builtin_workspace_dir(records));
  out.other_workspaces.push_back(get_default_workspace_dir());
  return out;
}

// ---------------------------------------------------------------------------
// The built-in agent's skills

Status check_builtin_id(std::string_view id) {
  if (id == kBuiltinAgentId) return {};
  return err(fmt::format("智能体 \"{}\" 不是内置智能体", id));
}

Status apply_assign_builtin_skill(json::Value& doc, const std::string& skill_id) {
  if (json::Value* el = raw_builtin_entry(doc)) {
    if (el->is_object()) {
      add_skill((*el)["skills"], skill_id);
    } else if (el->size() > 6) {
      add_skill((*el)[6], skill_id);
    } else {
      return err("内置智能体的配置条目格式无效，无法修改技能");
    }
    return {};
  }
  // The gateway runs the flagged entry, else the first one. Flagging the new
  // entry beside other agents would move the default (or leave two flagged);
  // alone in the list it is the default either way.
  const json::Value* list = raw_list(doc);
  const bool alone = list == nullptr || list->empty();
  json::Value entry = json::Value::object();
  entry["id"] = kBuiltinAgentId;
  if (alone) entry["default"] = true;
  entry["name"] = kBuiltinName;
  entry["workspace"] = get_default_workspace_dir();
  entry["skills"] = json::Value::array({skill_id});
  return append_agent_entry(doc, std::move(entry));
}

void apply_remove_builtin_skill(json::Value& doc, const std::string& skill_id) {
  json::Value* el = raw_builtin_entry(doc);
  if (!el) return;
  if (el->is_object()) {
    auto it = el->find("skills");
    if (it != el->end()) drop_skill(*it, skill_id);
  } else if (el->size() > 6) {
    drop_skill((*el)[6], skill_id);
  }
}

// ---------------------------------------------------------------------------
// Channel bindings

std::vector<BindingView> read_agent_bindings(const json::Value& doc) {
  if (!doc.is_object()) return {};
  auto it = doc.find("bindings");
  if (it == doc.end() || !it->is_array()) return {};
  // Each item on its own: one that names no agent or channel is skipped
  // (and stays stored), the others are listed.
  std::vector<BindingView> out;
  for (const auto& el : *it) {
    auto agent = binding_agent(el);
    auto channel = binding_channel(el);
    if (!agent || !channel) continue;
    out.push_back({std::move(*agent), std::move(*channel), binding_account(el)});
  }
  return out;
}

std::vector<std::string> available_channels(const json::Value& doc) {
  std::vector<std::string> out;
  if (!doc.is_object()) return out;
  auto it = doc.find("channels");
  if (it == doc.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) out.push_back(k);
  return out;
}

Status apply_set_agent_bindings(json::Value& doc, const SetAgentBindingsParams& p) {
  if (!find_agent_index(read_agent_list(doc), p.agentId)) return err(agent_not_found(p.agentId));
  const auto sent = [&](const std::string& channel) {
    return std::any_of(p.bindings.begin(), p.bindings.end(),
                       [&](const AgentChannelBinding& b) { return b.channel == channel; });
  };
  // The dialog knows channels only. An item of a channel that stays selected
  // may narrow the routing to one account, peer, guild or role; rebuilding
  // it from the channel alone would hand the agent all of that channel's
  // traffic, so it stays exactly as stored, in its place.
  json::Value kept = json::Value::array();
  std::vector<std::string> covered;
  if (auto it = doc.find("bindings"); it != doc.end() && it->is_array()) {
    for (auto& el : *it) {
      if (binding_of(el, p.agentId)) {
        // An item without a channel the dialog can show was never offered
        // for deselection: it stays.
        const std::optional<std::string> channel = binding_channel(el);
        if (channel && !sent(*channel)) continue;
        if (channel) covered.push_back(*channel);
      }
      kept.push_back(std::move(el));
    }
  }
  for (const auto& b : p.bindings) {
    if (std::find(covered.begin(), covered.end(), b.channel) != covered.end()) continue;
    covered.push_back(b.channel);
    json::Value match = json::Value::object();
    match["channel"] = b.channel;
    if (b.account_id) match["account_id"] = *b.account_id;
    json::Value e = json::Value::object();
    e["type"] = "route";
    e["agent_id"] = p.agentId;
    e["match"] = std::move(match);
    kept.push_back(std::move(e));
  }
  doc["bindings"] = std::move(kept);
  return {};
}

// ---------------------------------------------------------------------------
// Answers

namespace {

// The identity file of a stored workspace. A text that names no folder (a
// relative path) is shown as stored but never read through.
std::optional<IdentityFileFields> identity_of(const std::optional<std::string>& workspace) {
  if (!workspace) return std::nullopt;
  auto folder = gateway::resolve_workspace_dir(*workspace);
  return folder ? parse_identity_file(*folder) : std::nullopt;
}

}  // namespace

json::Ordered build_agents_list(const json::Value& doc) {
  const auto records = read_agent_list(doc);
  const auto default_model = read_default_model(doc);
  json::Ordered agents = json::Ordered::array();
  std::string default_id = std::string(kBuiltinAgentId);
  if (records.empty()) {
    AgentListEntry e{std::string(kBuiltinAgentId), std::string(kBuiltinName), std::string(kBuiltinDescription),
                     std::string(kBuiltinEmoji), true, true, std::nullopt, default_model, {}, std::nullopt,
                     std::nullopt};
    agents.push_back(rec::encode(e));
  } else {
    std::optional<std::string> marked;
    for (const auto& a : records) {
      const auto file = identity_of(a.workspace);
      std::string name = (file && file->name) ? *file->name : a.name ? *a.name : std::string(kUnnamed);
      AgentListEntry e = page_entry(a, file, std::move(name), default_model);
      if (e.isBuiltin && !e.description) e.description = std::string(kBuiltinDescription);
      agents.push_back(rec::encode(e));
      if (a.is_default) marked = a.id;
    }
    default_id = marked ? *marked : records.front().id;
  }
  json::Ordered out = json::Ordered::object();
  out["agents"] = std::move(agents);
  out["defaultId"] = default_id;
  return out;
}

Result<AgentListEntry> build_agent_by_id(const json::Value& doc, std::string_view id) {
  const auto records = read_agent_list(doc);
  const auto i = find_agent_index(records, id);
  if (!i) return err(agent_not_found(id));
  const AgentConfig& a = records[*i];
  const auto file = identity_of(a.workspace);
  return page_entry(a, file, a.name ? *a.name : a.id, read_default_model(doc));
}

AgentListEntry updated_entry(const AgentConfig& a, const std::optional<std::string>& default_model,
                             std::string updated_at) {
  const auto file = identity_of(a.workspace);
  AgentListEntry e = page_entry(a, file, a.name ? *a.name : a.id, default_model);
  e.updatedAt = std::move(updated_at);
  return e;
}

json::Ordered build_builtin_agents(const json::Value& doc) {
  const auto records = read_agent_list(doc);
  const auto default_model = read_default_model(doc);
  const std::string default_dir = get_default_workspace_dir();
  json::Ordered agents = json::Ordered::array();
  const auto add = [&](const std::string& name, const std::optional<std::string>& description,
                       const std::optional<std::string>& avatar, bool is_default, const std::string& workspace,
                       const std::optional<std::string>& model, const std::vector<std::string>& skills) {
    json::Ordered e = json::Ordered::object();
    e["id"] = kBuiltinAgentId;
    e["name"] = name;
    e["description"] = text_or_null(description);
    e["avatar"] = text_or_null(avatar);
    e["is_default"] = is_default;
    e["workspace"] = workspace;
    e["model"] = text_or_null(model);
    e["skills"] = skills;
    agents.push_back(std::move(e));
  };
  for (const auto& a : records) {
    if (a.id != kBuiltinAgentId) continue;
    const std::string workspace = a.workspace ? *a.workspace : default_dir;
    const auto file = identity_of(workspace);
    // The workspace templates leave the description empty; the built-in
    // agent keeps its own one once it has an entry, as it had without.
    add(a.name ? *a.name : std::string(kUnnamed),
        file && file->description ? *file->description : std::string(kBuiltinDescription), entry_avatar(file, a),
        a.is_default, workspace, entry_model(a, default_model), a.skills);
  }
  if (agents.empty()) {
    const auto file = identity_of(default_dir);
    const std::optional<std::string> none;
    const auto& fe = file ? file->emoji : none;
    const auto& fa = file ? file->avatar : none;
    add(file && file->name ? *file->name : std::string(kBuiltinName),
        file && file->description ? *file->description : std::string(kBuiltinDescription),
        first_of({&fe, &fa}).value_or(std::string(kBuiltinEmoji)), true, default_dir, default_model, {});
  }
  json::Ordered out = json::Ordered::object();
  out["agents"] = std::move(agents);
  return out;
}

}  // namespace marlune::agents
