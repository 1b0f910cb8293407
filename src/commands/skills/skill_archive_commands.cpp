// The two archive commands: argument records, the folder operations they are
// given at start-up, and their answers.
#include <sys/stat.h>

#include <mutex>

#include "commands/skills/agents_view.hpp"
#include "commands/skills/skill_archive.hpp"
#include "commands/skills/skill_config.hpp"
#include "commands/skills/front_matter.hpp"
#include "commands/skills/skill_files.hpp"
#include "commands/skills/skill_list.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "gateway/paths.hpp"

namespace marlune::skills {

// Handles the install-from-archive and export commands. Each command reads its arguments from the
// "params" record, then takes a copy of the archive folder operations: the ones
// set_archive_folder_ops stored, else the skills module's own. Install checks any agent id before
// the archive is read and leaves the choice of target folder to install_skill_zip. Export resolves
// the skill's folder from the listed skills, checks the id and that the folder exists, then packs
// it into an output folder.
struct InstallSkillParams {
  std::string zipPath;
  std::optional<std::string> agentId;
};
MARLUNE_RECORD(InstallSkillParams, marlune::rec::req("zipPath", &InstallSkillParams::zipPath),
               marlune::rec::opt("agentId", &InstallSkillParams::agentId));

struct ExportSkillParams {
  std::string skillId;
  std::optional<std::string> outputDir;
};
MARLUNE_RECORD(ExportSkillParams, marlune::rec::req("skillId", &ExportSkillParams::skillId),
               marlune::rec::opt("outputDir", &ExportSkillParams::outputDir));

namespace {

constexpr std::string_view kLog = "marlune::commands::skills";

// Guards g_ops, which stays empty until set_archive_folder_ops is called; while it is empty,
// current_ops builds a fresh set from skill_folder_ops on every call.
std::mutex g_ops_mutex;
std::optional<ArchiveFolderOps> g_ops;

// The skills module's own folder operations; tests may put others in place.
ArchiveFolderOps skill_folder_ops() {
  ArchiveFolderOps ops;
  ops.parse_front_matter = [](std::string_view text) { return parse_skill_front_matter(text); };
  ops.skill_key = [](const json::Value& fm, std::string_view name) { return get_skill_key(fm, name); };
  ops.is_valid_skill_id = [](std::string_view id) { return is_valid_skill_id(id); };
  ops.copy_dir = [](const std::string& from, const std::string& to) { return copy_skill_dir(from, to); };
  ops.ensure_config_entry = [](const std::string& id) { return ensure_skill_config_entry(id); };
  ops.is_skipped_folder = [](std::string_view name) { return is_skipped_folder_name(name); };
  ops.listed_skill_dir = [](std::string_view id) -> std::optional<std::string> {
    auto entry = find_listed_skill(id);
    if (!entry) return std::nullopt;
    return entry->dir;
  };
  ops.skills_dir_for = [](const std::optional<std::string>& agent_id) {
    // Without an agent, skills go to the shared "managed" folder, the only target that also gets
    // configuration entries.
    if (!agent_id) return get_skills_dir("managed");
    // check_agent_id has just resolved this folder; should brimhold.json
    // change in between, the agent's default folder still keeps the skill
    // out of the working folder.
    auto dir = get_agent_skills_dir(*agent_id);
    return dir ? *dir : gateway::get_agent_workspace_dir(*agent_id) + "/skills";
  };
  // An agent whose workspace names no folder gets no skills.
  ops.check_agent_id = [](std::string_view id) -> Status {
    if (auto st = check_agent_id(id); !st) return st;
    // The agent id alone is not enough: an error from resolving the agent's skills folder is
    // passed on as the refusal.
    if (auto dir = get_agent_skills_dir(std::string(id)); !dir) return std::move(dir).take_err();
    return {};
  };
  return ops;
}

// The copy is made under the lock, so a command keeps the operations it started with even if
// set_archive_folder_ops runs meanwhile.
std::optional<ArchiveFolderOps> current_ops() {
  std::lock_guard lock(g_ops_mutex);
  if (g_ops) return g_ops;
  return skill_folder_ops();
}

}  // namespace

void set_archive_folder_ops(ArchiveFolderOps ops) {
  std::lock_guard lock(g_ops_mutex);
  g_ops = std::move(ops);
}

command::Reply install_skill_from_zip(const command::Args& args) {
  auto params = args.get<InstallSkillParams>("params");
  if (!params) return std::move(params).take_err();
  auto ops = current_ops();
  if (!ops) return err("Skill folders are not available");
  if (params->agentId) {
    if (auto st = ops->check_agent_id(*params->agentId); !st) return std::move(st).take_err();
  }
  // Captures ops and params by reference, which is sound because install_skill_zip calls it before
  // returning. write_config is true only for the shared folder, e.g. no agentId gives {managed
  // dir, true}.
  auto target = [&] {
    return ImportTarget{ops->skills_dir_for(params->agentId), !params->agentId.has_value()};
  };
  auto outcome = install_skill_zip(params->zipPath, target, *ops);
  if (!outcome) return std::move(outcome).take_err();
  return command::answer_json(import_outcome_json(*outcome));
}

command::Reply export_skill(const command::Args& args) {
  auto params = args.get<ExportSkillParams>("params");
  if (!params) return std::move(params).take_err();
  log::info(kLog, "[Skills] Exporting skill: {}", params->skillId);
  auto ops = current_ops();
  if (!ops) return err("Skill folders are not available");
  // The listing is looked up before the id is validated, so an unknown id answers "not found"
  // rather than "Invalid skill name".
  auto dir = ops->listed_skill_dir(params->skillId);
  if (!dir) return err(fmt::format("Skill '{}' not found", params->skillId));
  if (!ops->is_valid_skill_id(params->skillId)) return err("Invalid skill name");
  if (!fs::exists_stat(*dir)) return err(fmt::format("Skill directory not found: {}", *dir));
  // Without outputDir, archives go to "<gateway home>/exports".
  const std::string export_dir =
      params->outputDir ? *params->outputDir : fmt::format("{}/{}", gateway::get_gateway_home(), "exports");
  auto path = export_skill_dir(params->skillId, *dir, export_dir, std::chrono::system_clock::now(), *ops);
  if (!path) return std::move(path).take_err();
  // On success the answer always carries "error": null beside the archive path.
  json::Ordered j;
  j["success"] = true;
  j["outputPath"] = *path;
  j["error"] = nullptr;
  return command::answer_json(j);
}

}  // namespace marlune::skills
