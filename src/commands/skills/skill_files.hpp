#pragma once
// Skill folders and the front matter of their SKILL.md files: where skills
// live, how a skill's id is formed, what an install option is, and how a
// skill folder is copied. Plain functions without state; the commands of the
// other skills files build on them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::skills {

// Source labels of listed skills.
inline constexpr std::string_view kBundled = "bundled";
inline constexpr std::string_view kManaged = "managed";
inline constexpr std::string_view kExtra = "extra";

// Folders never copied into an agent or an archive.
inline constexpr std::string_view skipped_folder_names[] = {".git",        "__pycache__", ".svn",
                                                            "node_modules", ".hg",         ".DS_Store"};
bool is_skipped_folder_name(std::string_view name);

// ---------------------------------------------------------------------------
// Folders

// The skills that come with the gateway: the `skills` folder of the installed
// gateway package (the `brimhold` tool the runner finds, resolved through its
// links, then the nearest folder above it whose package.json names the
// package "brimhold"). Empty when there is none. A folder set through
// set_bundled_skills_dir_override wins.
std::string bundled_skills_dir();
// nullopt restores the lookup. Tests and automated runs use it.
void set_bundled_skills_dir_override(std::optional<std::string> dir);
// Automated runs only: MARLUNE_BUNDLED_SKILLS_DIR (an absolute path) names
// the built-in skills folder. Returns the folder it set.
std::optional<std::string> apply_test_bundled_skills_dir_from_env();
// The package folder of a resolved tool path: the nearest folder above it
// holding a package.json whose "name" is "brimhold".
std::optional<std::string> find_gateway_package_dir(const std::string& tool_path);

// "bundled" -> the built-in skills folder; "managed" -> <gateway folder>/skills.
std::string get_skills_dir(std::string_view source);
// <skills folder of the source>/<id>.
std::string get_skill_dir(std::string_view id, std::string_view source);

// Not empty, not "." or "..", no "/" and no NUL.
bool is_valid_skill_id(std::string_view id);
// An agent id may become the folder name workspace-<id>: no "/" or NUL, not
// empty.
bool is_valid_agent_id(std::string_view id);
Status check_agent_id(std::string_view id);  // "Invalid agent id"

// ---------------------------------------------------------------------------
// Skill keys

// The value at metadata -> brimhold when the front matter and its metadata
// are objects.
const json::Value* get_skill_metadata(const json::Value& front_matter);
std::string get_skill_key(const json::Value& front_matter, std::string_view name);
std::string slugify_skill_name(std::string_view name);

struct InstallOption {
  std::string id;
  std::string kind;
  std::string label;
  std::vector<std::string> bins;
};
std::vector<InstallOption> read_install_options(const json::Value& install);
json::Ordered install_options_json(const std::vector<InstallOption>& options);

// ---------------------------------------------------------------------------
// Copying

// Copies a skill folder into `target` (created with its parents), leaving out
// the skipped folders. A symbolic link is copied as the file it points to,
// but only when that file lies inside `source`: a link that leads out of the
// skill folder, to a folder, or nowhere ends the copy with an error. Whatever
// was copied before an error stays.
Status copy_skill_dir(const std::string& source, const std::string& target);

// Removes whatever is at `path` with everything below it, without following
// links. Ok when nothing is left there (also when nothing was there).
Status remove_tree(const std::string& path);
// True when something (a link included) is at the path, or when it cannot
// be told: skill folders are created and removed by that answer.
inline bool path_present(const std::string& path) { return fs::exists_lstat(path); }

}  // namespace marlune::skills
