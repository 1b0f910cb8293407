/*
 * Answers where skills live and what their folders may be called: the bundled folder comes from an
 * override or from resolving the gateway tool to its npm package, and the managed one sits under
 * the gateway home. Front matter supplies the skill key and install options, which are read into
 * plain structs and written back as JSON. The only shared state is the bundled-folder override,
 * guarded by a mutex so it can be swapped while lookups run. Copying and removing skill folders
 * complete the set.
 */
#include "commands/skills/skill_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/core.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "gateway/cli.hpp"
#include "gateway/paths.hpp"

namespace marlune::skills {
namespace {

std::mutex g_override_mu;
// Unset means bundled_skills_dir does the full lookup; when set, it is returned as is, without
// checking that the folder exists.
std::optional<std::string> g_bundled_override;

// A read or parse failure, a document that is not an object, or a name that is not exactly the
// string "brimhold" all give false, so the climb simply moves on to the next folder.
bool names_gateway_package(const std::string& package_json) {
  auto text = fs::read_file_if_exists(package_json);
  if (!text || !*text) return false;
  auto doc = json::parse(**text);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("name");
  return it != doc->end() && it->is_string() && it->get<std::string>() == "brimhold";
}

}  // namespace

bool is_skipped_folder_name(std::string_view name) {
  for (auto s : skipped_folder_names)
    if (s == name) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Folders

void set_bundled_skills_dir_override(std::optional<std::string> dir) {
  std::lock_guard lk(g_override_mu);
  g_bundled_override = std::move(dir);
}

std::optional<std::string> apply_test_bundled_skills_dir_from_env() {
  const char* dir = std::getenv("MARLUNE_BUNDLED_SKILLS_DIR");
  // A relative folder would move with the working folder; only a fixed place counts.
  if (!dir || dir[0] != '/') return std::nullopt;
  set_bundled_skills_dir_override(std::string(dir));
  return std::string(dir);
}

// Climbs from the tool's folder towards the root, checking each folder once. For
// "/opt/pkg/bin/tool" it checks /opt/pkg/bin, then /opt/pkg, then /opt and finally /, where the
// break ends the loop.
std::optional<std::string> find_gateway_package_dir(const std::string& tool_path) {
  // A relative path climbs no higher than its first folder.
  for (std::string dir = fs::parent_of(tool_path); dir != "."; dir = fs::parent_of(dir)) {
    if (names_gateway_package(dir + "/package.json")) return dir;
    if (dir == "/") break;
  }
  return std::nullopt;
}

std::string bundled_skills_dir() {
  {
    // The override is copied out under the lock, and the lock is released before the slower
    // lookup, so it is never held across process or file work.
    std::lock_guard lk(g_override_mu);
    if (g_bundled_override) return *g_bundled_override;
  }
  auto tool = gateway::find_gateway_cli();
  if (!tool) return {};
  std::string path = *tool;
  // A bare program name is found through PATH, and an unset PATH searches nothing. Any step that
  // fails gives an empty folder rather than an error.
  if (path.find('/') == std::string::npos) {
    const char* search = std::getenv("PATH");
    auto found = process::resolve_program(path, search ? search : "");
    if (!found) return {};
    path = *found;
  }
  // npm installs the tool as a link into the package's bin folder; the
  // package lies above the link's target, not above the link.
  auto resolved = fs::real_path(path);
  if (!resolved) return {};
  auto package = find_gateway_package_dir(*resolved);
  if (!package) return {};
  return *package + "/skills";
}

std::string get_skills_dir(std::string_view source) {
  // Any source other than bundled, including managed and extra, maps to the gateway home's skills
  // folder.
  if (source == kBundled) return bundled_skills_dir();
  return gateway::get_gateway_home() + "/skills";
}

std::string get_skill_dir(std::string_view id, std::string_view source) {
  return get_skills_dir(source) + "/" + std::string(id);
}

bool is_valid_skill_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

bool is_valid_agent_id(std::string_view id) {
  // Unlike a skill id, "." and ".." pass here.
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Status check_agent_id(std::string_view id) {
  if (!is_valid_agent_id(id)) return err("Invalid agent id");
  return {};
}

// ---------------------------------------------------------------------------
// Skill keys

const json::Value* get_skill_metadata(const json::Value& front_matter) {
  if (!front_matter.is_object()) return nullptr;
  auto md = front_matter.find("metadata");
  if (md == front_matter.end() || !md->is_object()) return nullptr;
  auto b = md->find("brimhold");
  if (b == md->end()) return nullptr;
  return &*b;
}

// A trimmed, non-empty skillKey wins; otherwise the key is the slug of the name, so "My Skill_One"
// becomes "my-skill-one".
std::string get_skill_key(const json::Value& front_matter, std::string_view name) {
  if (const json::Value* md = get_skill_metadata(front_matter); md && md->is_object()) {
    auto key = md->find("skillKey");
    if (key != md->end() && key->is_string()) {
      std::string t = text::trim(key->get<std::string>());
      if (!t.empty()) return t;
    }
  }
  return slugify_skill_name(name);
}

std::string slugify_skill_name(std::string_view name) {
  std::string lower = text::lower_utf8(name);
  // Only spaces and underscores become hyphens; tabs, dots and every other character stay as they
  // are.
  for (char& c : lower)
    if (c == ' ' || c == '_') c = '-';
  return lower;
}

// ---------------------------------------------------------------------------
// Install options

std::vector<InstallOption> read_install_options(const json::Value& install) {
  std::vector<InstallOption> out;
  if (!install.is_array()) return out;
  // An entry missing a string id, kind or label is skipped silently, non-string bins are dropped,
  // and order and duplicates are kept.
  for (const auto& e : install) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    auto kind = e.find("kind");
    auto label = e.find("label");
    if (id == e.end() || kind == e.end() || label == e.end() || !id->is_string() || !kind->is_string() ||
        !label->is_string()) {
      continue;
    }
    InstallOption o{id->get<std::string>(), kind->get<std::string>(), label->get<std::string>(), {}};
    if (auto bins = e.find("bins"); bins != e.end() && bins->is_array()) {
      for (const auto& b : *bins)
        if (b.is_string()) o.bins.push_back(b.get<std::string>());
    }
    out.push_back(std::move(o));
  }
  return out;
}

json::Ordered install_options_json(const std::vector<InstallOption>& options) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& o : options) {
    json::Ordered e = json::Ordered::object();
    e["id"] = o.id;
    e["kind"] = o.kind;
    e["label"] = o.label;
    e["bins"] = o.bins;
    arr.push_back(std::move(e));
  }
  return arr;
}

// ---------------------------------------------------------------------------
// Copying and removing

namespace {

Status errno_status(int e) { return err(fs::os_error_text(e)); }

}  // namespace

Status copy_skill_dir(const std::string& source, const std::string& target) {
  return fs::copy_tree(source, target, is_skipped_folder_name, "skill folder");
}

Status remove_tree(const std::string& path) {
  struct stat first {};
  // Nothing at the path already counts as removed.
  if (::lstat(path.c_str(), &first) != 0) {
    if (errno == ENOENT) return {};
    return errno_status(errno);
  }
  // A skill folder is a folder: a plain file in its place is not removed.
  if (!S_ISDIR(first.st_mode) && !S_ISLNK(first.st_mode)) return errno_status(ENOTDIR);
  // remove_all deletes a symbolic link itself, not what it points to.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return err(fs::os_error_text(ec.value()));
  struct stat st {};
  // Anything still present afterwards, such as a file created meanwhile, is reported as ENOTEMPTY
  // rather than as success.
  if (::lstat(path.c_str(), &st) == 0) return err(fs::os_error_text(ENOTEMPTY));
  if (errno != ENOENT) return errno_status(errno);
  return {};
}

}  // namespace marlune::skills
