#pragma once
// The skills commands: listing and settings (skill_list.hpp,
// skill_config.hpp), detail and requirement checks, dependency installs,
// opening a skill's folder, creating and deleting skills, and the copies
// agents keep in their workspaces.
#include <optional>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "commands/skills/agents_view.hpp"
#include "commands/skills/skill_config.hpp"
#include "commands/skills/skill_list.hpp"

namespace marlune::skills {

struct CreateSkillParams {
  std::string name;
  std::string description;
  std::optional<std::string> emoji;
  std::optional<std::string> homepage;
  std::vector<std::string> required_env;
  std::vector<std::string> required_bins;
  std::optional<std::string> skill_md_content;
  std::optional<std::string> agent_id;
};
MARLUNE_RECORD(CreateSkillParams, marlune::rec::req("name", &CreateSkillParams::name),
               marlune::rec::req("description", &CreateSkillParams::description),
               marlune::rec::opt("emoji", &CreateSkillParams::emoji),
               marlune::rec::opt("homepage", &CreateSkillParams::homepage),
               marlune::rec::def("required_env", &CreateSkillParams::required_env),
               marlune::rec::def("required_bins", &CreateSkillParams::required_bins),
               marlune::rec::opt("skill_md_content", &CreateSkillParams::skill_md_content),
               marlune::rec::opt("agent_id", &CreateSkillParams::agent_id));

// The SKILL.md text create_skill writes when it is given none. Every value
// reads back from the front matter as given, or the text is refused.
Result<std::string> generate_skill_md(const CreateSkillParams& params);

// The npm package an install option of kind "node" names: the first word of
// its label, else its id.
std::string install_package_name(const InstallOption& option);

command::Reply get_skill_detail(const command::Args& args);
command::Reply check_skill_requirements(const command::Args& args);
command::Reply install_skill_dependency(const command::Args& args);
command::Reply open_skill_directory(const command::Args& args);
command::Reply create_skill(const command::Args& args);
command::Reply delete_skill(const command::Args& args);
command::Reply assign_skill_to_agent(const command::Args& args);
command::Reply remove_skill_from_agent(const command::Args& args);

}  // namespace marlune::skills
