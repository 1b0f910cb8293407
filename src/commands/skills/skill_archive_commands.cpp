// The two archive commands: argument records, the folder operations they are
// given at start-up, and their answers.
#include <sys/stat.h>

#include <mutex>

#include "commands/skills/skill_archive.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "gateway/paths.hpp"

namespace marlune::skills {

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

std::mutex g_ops_mutex;
std::optional<ArchiveFolderOps> g_ops;

std::optional<ArchiveFolderOps> current_ops() {
  std::lock_guard lock(g_ops_mutex);
  return g_ops;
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
  auto dir = ops->listed_skill_dir(params->skillId);
  if (!dir) return err(fmt::format("Skill '{}' not found", params->skillId));
  if (!ops->is_valid_skill_id(params->skillId)) return err("Invalid skill name");
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0) return err(fmt::format("Skill directory not found: {}", *dir));
  const std::string export_dir =
      params->outputDir ? *params->outputDir : fmt::format("{}/{}", gateway::get_gateway_home(), "exports");
  auto path = export_skill_dir(params->skillId, *dir, export_dir, std::chrono::system_clock::now(), *ops);
  if (!path) return std::move(path).take_err();
  json::Ordered j;
  j["success"] = true;
  j["outputPath"] = *path;
  j["error"] = nullptr;
  return command::answer_json(j);
}

}  // namespace marlune::skills
