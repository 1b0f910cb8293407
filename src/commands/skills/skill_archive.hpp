#pragma once
// Skill archives: installing the skills a ZIP archive holds (with a scan of
// each SKILL.md for risky patterns) and packing one skill folder into a ZIP.
//
// The archive code takes what it needs of the skill folders module as an
// `ArchiveFolderOps` value, so it depends on no other file of this folder and
// its tests can hand in simple stand-ins.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/zip/zip.hpp"

namespace marlune::skills {

struct ArchiveFolderOps {
  // The front matter of a SKILL.md text, or nullopt when it has none.
  std::function<std::optional<json::Value>(std::string_view)> parse_front_matter;
  // The skill id from a front matter and the skill's name.
  std::function<std::string(const json::Value&, std::string_view)> skill_key;
  // Whether an id may name a folder.
  std::function<bool(std::string_view)> is_valid_skill_id;
  // Copies a skill folder to a target that does not exist yet.
  std::function<Status(const std::string& from, const std::string& to)> copy_dir;
  // Makes sure a shared skill has its configuration entry.
  std::function<Status(const std::string& id)> ensure_config_entry;
  // Folder names left out of copies and exports.
  std::function<bool(std::string_view)> is_skipped_folder;
  // The folder of the listed skill with this id, or nullopt when none is listed.
  std::function<std::optional<std::string>(std::string_view id)> listed_skill_dir;
  // The install target: an agent's skills folder, or the shared one.
  std::function<std::string(const std::optional<std::string>& agent_id)> skills_dir_for;
  // Refuses an agent id that may not name a folder (text for the page).
  std::function<Status(std::string_view agent_id)> check_agent_id;
};

// The archive commands use the skills module's folder operations; tests put
// their own in place here.
void set_archive_folder_ops(ArchiveFolderOps ops);

struct ImportTarget {
  std::string base_dir;  // the skills folder the skills land in
  bool write_config = true;  // false for an agent's folder
};

struct ImportOutcome {
  std::optional<std::string> skill_id;
  std::optional<std::string> name;
  std::vector<std::string> warnings;
};

// "Detected potential risk: ..." warnings for a SKILL.md text, in table order.
std::vector<std::string> risk_warnings(std::string_view skill_md);

// Appends, depth first, the uppermost folders below `dir` that hold a SKILL.md.
void find_skill_dirs(const std::string& dir, std::vector<std::string>& found);

// The whole import. `target` is asked for only once every skill id checked.
Result<ImportOutcome> install_skill_zip(const std::string& zip_path, const std::function<ImportTarget()>& target,
                                        const ArchiveFolderOps& ops, const zip::Limits& limits = {});
json::Ordered import_outcome_json(const ImportOutcome& outcome);

// Packs `source_dir` under the entry-name prefix `skill_id` into
// "<export_dir>/<id>-<local time>.zip"; answers the archive's path. What the
// import would refuse by `limits` (its own, by default) is refused before
// the archive is begun, and a refused or failed export leaves no file.
Result<std::string> export_skill_dir(const std::string& skill_id, const std::string& source_dir,
                                     const std::string& export_dir, std::chrono::system_clock::time_point now,
                                     const ArchiveFolderOps& ops, const zip::Limits& limits = {});
// Adds a folder's content below `prefix` (which starts with the skill id).
// Symbolic links are followed only when they stay inside `root`; a FIFO, a
// socket or a device is refused, never waited on; more entries, bytes or
// index than `limits` allow are refused. Without a writer it only checks.
Status add_dir_to_zip(zip::Writer* writer, const std::string& dir, const std::string& prefix,
                      const zip::Writer::Options& options, const std::string& root, const ArchiveFolderOps& ops,
                      const zip::Limits& limits);

// Commands.
command::Reply install_skill_from_zip(const command::Args& args);
command::Reply export_skill(const command::Args& args);

}  // namespace marlune::skills
