#include "commands/skills/skill_config.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/store.hpp"

namespace marlune::skills {
namespace {

constexpr std::string_view kLog = "marlune::commands::skills";

const json::Value* entries_of(const json::Value& doc) {
  if (!doc.is_object()) return nullptr;
  auto skills = doc.find("skills");
  if (skills == doc.end() || !skills->is_object()) return nullptr;
  auto entries = skills->find("entries");
  if (entries == skills->end() || !entries->is_object()) return nullptr;
  return &*entries;
}

// Each key is read on its own: a value of a type the reader does not expect
// (an "enabled" that is a text, a variable that is a number, "env" that is
// not an object) is passed over as if absent, and the other keys still
// count. The file keeps it; only an entry that is not an object is none.
std::optional<SkillConfigEntry> decode_entry(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  SkillConfigEntry e;
  if (auto it = v.find("enabled"); it != v.end() && it->is_boolean()) e.enabled = it->get<bool>();
  if (auto it = v.find("api_key"); it != v.end() && it->is_string()) e.api_key = it->get<std::string>();
  if (auto it = v.find("env"); it != v.end() && it->is_object()) {
    for (const auto& [k, val] : it->items()) {
      if (val.is_string()) e.env[k] = val.get<std::string>();
    }
  }
  if (auto it = v.find("config"); it != v.end()) e.config = *it;
  return e;
}

// The entries object of the document, made where it is missing or null.
Result<json::Value*> entries_for_writing(json::Value& doc) {
  if (doc.is_null()) doc = json::Value::object();
  if (!doc.is_object()) return err("Cannot store skill settings: brimhold.json does not hold an object");
  json::Value& skills = doc["skills"];
  if (skills.is_null()) skills = json::Value::object();
  if (!skills.is_object()) return err("Cannot store skill settings: \"skills\" in brimhold.json is not an object");
  json::Value& entries = skills["entries"];
  if (entries.is_null()) entries = json::Value::object();
  if (!entries.is_object()) {
    return err("Cannot store skill settings: \"skills.entries\" in brimhold.json is not an object");
  }
  return &entries;
}

}  // namespace

std::optional<SkillConfigEntry> read_skill_config_entry(std::string_view id, const json::Value& doc) {
  const json::Value* entries = entries_of(doc);
  if (!entries) return std::nullopt;
  auto it = entries->find(std::string(id));
  if (it == entries->end()) return std::nullopt;
  return decode_entry(*it);
}

std::optional<SkillConfigEntry> find_skill_config_entry(std::string_view id, std::string_view slug,
                                                        const json::Value& doc) {
  if (auto e = read_skill_config_entry(id, doc)) return e;
  if (slug != id) return read_skill_config_entry(slug, doc);
  return std::nullopt;
}

json::Ordered skill_config_entry_detail(const SkillConfigEntry& entry) {
  json::Ordered o = json::Ordered::object();
  o["enabled"] = entry.enabled;
  if (entry.api_key) o["api_key"] = *entry.api_key;
  if (!entry.env.empty()) {
    json::Ordered env = json::Ordered::object();
    for (const auto& [k, v] : entry.env) env[k] = v;
    o["env"] = std::move(env);
  }
  if (!entry.config.is_null()) o["config"] = json::Ordered(entry.config);
  return o;
}

Status ensure_skill_config_entry(const std::string& id) {
  return gateway::edit_gateway_config_if([&](json::Value& doc) -> Result<bool> {
    auto entries = entries_for_writing(doc);
    if (!entries) return std::move(entries).take_err();
    if ((*entries)->contains(id)) return false;
    (**entries)[id] = json::Value{{"enabled", true}};
    return true;
  });
}

Status apply_skill_config_update(json::Value& doc, const UpdateSkillConfigParams& p) {
  auto entries = entries_for_writing(doc);
  if (!entries) return std::move(entries).take_err();
  // The entry is edited where it stands: the gateway and its user keep keys
  // here that Marlune does not model, and values of a type Marlune would not
  // write; only the keys given change.
  json::Value& entry = (**entries)[p.skillId];
  if (entry.is_null()) entry = json::Value{{"enabled", true}};
  if (!entry.is_object()) {
    return err("Cannot store skill settings: the entry of skill '" + p.skillId +
               "' in brimhold.json is not an object");
  }
  json::Value* env = nullptr;
  if (p.env && !p.env->empty()) {
    auto stored = entry.find("env");
    if (stored != entry.end() && !stored->is_null() && !stored->is_object()) {
      return err("Cannot store skill settings: \"env\" of skill '" + p.skillId +
                 "' in brimhold.json is not an object");
    }
    env = &entry["env"];
    if (env->is_null()) *env = json::Value::object();
  }
  if (p.enabled) entry["enabled"] = *p.enabled;
  if (p.apiKey) entry["api_key"] = *p.apiKey;
  // The variables given are set one by one: the page sends only what the
  // user typed over what it could read, and a variable it could not show
  // (one stored as a number, say) must not go because another was typed.
  if (env) {
    for (const auto& [name, value] : *p.env) (*env)[name] = value;
  }
  if (p.config && !p.config->is_null()) entry["config"] = *p.config;
  return {};
}

command::Reply update_skill_config(const command::Args& args) {
  auto params = args.get<UpdateSkillConfigParams>("params");
  if (!params) return std::move(params).take_err();
  log::info(kLog, "[Skills] Updating config for: {}", params->skillId);
  auto st = gateway::edit_gateway_config([&](json::Value& doc) { return apply_skill_config_update(doc, *params); });
  if (!st) return std::move(st).take_err();
  log::info(kLog, "[Skills] Config updated for {}", params->skillId);
  return command::answer_text("Config updated for " + params->skillId);
}

}  // namespace marlune::skills
