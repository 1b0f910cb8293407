#pragma once
// Scanning skill folders into list entries, and the list of every skill the
// gateway can use. Other skill commands find a skill by its id here and then
// act on the folder it was found in (`dir`), never on one rebuilt from the id.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.hpp"
#include "commands/skills/skill_files.hpp"
#include "core/json.hpp"

namespace marlune::skills {

struct SkillListEntry {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> emoji;
  std::optional<std::string> homepage;
  std::string source;
  bool bundled = false;
  bool eligible = false;
  bool disabled = false;
  std::vector<std::string> tags;
  std::vector<std::string> required_env;
  std::vector<std::string> required_bins;
  std::vector<InstallOption> install_options;
  // Where the skill was found; never sent to the page.
  std::string dir;
};

struct SkillList {
  std::vector<SkillListEntry> skills;
  std::size_t eligible_count = 0;
};

// The fifteen keys of a listed skill, in their order.
json::Ordered skill_list_entry_json(const SkillListEntry& entry);
json::Ordered skill_list_json(const SkillList& list);

// One folder's skills, in listing order. `config` is the gateway document, or
// nullptr when it could not be read. Never fails.
std::vector<SkillListEntry> scan_skills_dir(const std::string& dir, std::string_view source, bool bundled,
                                            const json::Value* config);
// Built-in, managed, then the extra folders of the configuration; one entry
// per id (the first found wins), sorted by name.
SkillList list_all_skills();
// The first listed skill with exactly this id.
std::optional<SkillListEntry> find_listed_skill(std::string_view id);
// "Skill '<id>' not found" when no listed skill has the id.
Result<SkillListEntry> require_listed_skill(std::string_view id);

// What a listing takes from each front matter is remembered by the front
// matter's exact text. forget_parsed_front_matter drops it all (benchmarks
// time a first listing with it); the other two let tests bound it low
// (nullopt restores the bound) and see how much is kept and found.
void forget_parsed_front_matter();
void set_remembered_skills_bound_for_tests(std::optional<std::size_t> entries);
struct RememberedSkills {
  std::size_t entries = 0;
  std::size_t hits = 0;  // since the start
};
RememberedSkills remembered_skills_for_tests();

bool is_command_available(std::string_view program);
std::vector<std::string> infer_skill_tags(std::string_view name, std::string_view description);
// A leading "~" or "~/" becomes the home folder.
std::string expand_home(const std::string& dir);

command::Reply get_skills_list(const command::Args& args);
command::Reply get_builtin_skills(const command::Args& args);
command::Reply get_agent_skills(const command::Args& args);

}  // namespace marlune::skills
