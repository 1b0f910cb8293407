#pragma once
// A skill's own settings in brimhold.json, under skills -> entries -> <id>.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::skills {

struct SkillConfigEntry {
  bool enabled = true;
  std::optional<std::string> api_key;  // a secret: never logged
  std::map<std::string, std::string> env;
  json::Value config;  // null when none
};

// The entry stored under the id, when it is an object. Each key is read on
// its own: a value of an unexpected type counts as absent (and stays in the
// file), the other keys count.
std::optional<SkillConfigEntry> read_skill_config_entry(std::string_view id, const json::Value& doc);
// The entry under the id, else under the slug of the skill's name.
std::optional<SkillConfigEntry> find_skill_config_entry(std::string_view id, std::string_view slug,
                                                        const json::Value& doc);
// The entry as the skill detail shows it: "enabled", "api_key", "env",
// "config", in this order.
json::Ordered skill_config_entry_detail(const SkillConfigEntry& entry);

// Gives the skill the entry {"enabled": true} when it has none.
Status ensure_skill_config_entry(const std::string& id);

struct UpdateSkillConfigParams {
  std::string skillId;
  std::optional<bool> enabled;
  std::optional<std::string> apiKey;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<json::Value> config;
};
MARLUNE_RECORD(UpdateSkillConfigParams, marlune::rec::req("skillId", &UpdateSkillConfigParams::skillId),
               marlune::rec::opt("enabled", &UpdateSkillConfigParams::enabled),
               marlune::rec::opt("apiKey", &UpdateSkillConfigParams::apiKey),
               marlune::rec::opt("env", &UpdateSkillConfigParams::env),
               marlune::rec::opt("config", &UpdateSkillConfigParams::config));

// The change update_skill_config makes to a document.
Status apply_skill_config_update(json::Value& doc, const UpdateSkillConfigParams& params);

command::Reply update_skill_config(const command::Args& args);

}  // namespace marlune::skills
