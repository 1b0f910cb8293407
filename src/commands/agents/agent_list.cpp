/*
 * Reads and writes the agent entries under /agents/list of a gateway document. Reading decodes
 * each element into AgentConfig and gives up on the whole list at the first bad one. Drawing an id
 * looks at the raw elements instead, so undecodable entries still reserve their ids. Encoding goes
 * through the record tables, and append_agent_entry grows the document in place.
 */
#include "commands/agents/agent_list.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <random>
#include <set>

#include "gateway/paths.hpp"
#include "gateway/store.hpp"

namespace marlune::agents {

std::vector<AgentConfig> read_agent_list(const json::Value& doc) {
  const json::Value* list = json::find_at_pointer(doc, "/agents/list");
  if (!list || !list->is_array()) return {};
  std::vector<AgentConfig> out;
  out.reserve(list->size());
  for (const auto& el : *list) {
    auto rec = rec::decode<AgentConfig>(el);
    // One undecodable element empties the result, so callers see no agents rather than a partial
    // list.
    if (!rec) return {};
    out.push_back(std::move(*rec));
  }
  return out;
}

std::optional<std::size_t> find_agent_index(const std::vector<AgentConfig>& list, std::string_view id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return i;
  }
  return std::nullopt;
}

std::optional<std::string> read_default_model(const json::Value& doc) {
  const std::string* s = json::find_text_at_pointer(doc, "/agents/defaults/model/primary");
  if (!s) return std::nullopt;
  return *s;
}

std::string generate_agent_id() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  // Both bounds are inclusive, so ids run from five to nine digits, for example 10000 or
  // 999999998.
  std::uniform_int_distribution<std::uint64_t> dist(10000, 999999998);
  std::lock_guard hold(m);
  return std::to_string(dist(gen));
}

std::string draw_unused_agent_id(const json::Value& doc, const std::function<std::string()>& draw) {
  // Ids of entries that do not decode count as taken too, so a new agent
  // never shares an id with one that is merely hidden from the list.
  std::set<std::string> taken;
  if (const json::Value* list = json::find_at_pointer(doc, "/agents/list"); list && list->is_array()) {
    for (const auto& el : *list) {
      if (el.is_object()) {
        auto it = el.find("id");
        if (it != el.end() && it->is_string()) taken.insert(it->get<std::string>());
      } else if (el.is_array() && !el.empty() && el[0].is_string()) {
        taken.insert(el[0].get<std::string>());
      }
    }
  }
  // Keeps drawing until an unused id comes up; there is no limit on retries.
  for (;;) {
    std::string id = draw();
    if (!taken.count(id)) return id;
  }
}

std::string builtin_workspace_dir(const std::vector<AgentConfig>& list) {
  // Uses the first entry with the built-in id only when it names a workspace; an entry without one
  // falls back as if there were no entry.
  if (auto i = find_agent_index(list, kBuiltinAgentId); i && list[*i].workspace) return *list[*i].workspace;
  return get_default_workspace_dir();
}

// The stored entry holds its keys sorted like every generic document; the
// field table decides which keys are written at all.
json::Value identity_to_json(const AgentIdentityConfig& i) { return json::Value(rec::encode(i)); }

json::Value agent_config_to_json(const AgentConfig& a) { return json::Value(rec::encode(a)); }

std::string write_agent_list_entry(const AgentListEntry& e) { return json::compact(rec::encode(e)); }

Status append_agent_entry(json::Value& doc, json::Value entry) {
  // A null level becomes an empty container. Any other wrong type refuses the append, and the
  // existing value is left as it was.
  if (doc.is_null()) doc = json::Value::object();
  if (!doc.is_object()) return err("无法添加智能体: 配置文件的根不是对象");
  json::Value& agents = doc["agents"];
  if (agents.is_null()) agents = json::Value::object();
  if (!agents.is_object()) return err("无法添加智能体: 配置项 /agents 不是对象");
  json::Value& list = agents["list"];
  if (list.is_null()) list = json::Value::array();
  if (!list.is_array()) return err("无法添加智能体: 配置项 /agents/list 不是数组");
  list.push_back(std::move(entry));
  return {};
}

std::string agent_not_found(std::string_view id) { return fmt::format("智能体 \"{}\" 不存在", id); }

}  // namespace marlune::agents
