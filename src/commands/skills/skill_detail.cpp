// One skill at a time: its detail, its requirement check, installing one of
// its dependencies and opening its folder. Each finds the skill in the list
// and works on the folder it was found in.
#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "commands/skills/front_matter.hpp"
#include "commands/skills/skills.hpp"
#include "core/desktop.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/npm_name.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "gateway/store.hpp"

namespace marlune::skills {
namespace {

// Log target shared by every message of these commands.
constexpr std::string_view kLog = "marlune::commands::skills";

// Splits on whitespace: GLib's space test plus four code points listed here end a word, runs of
// them collapse, and leading or trailing spaces give no empty word. For example "pkg-a  --flag"
// gives "pkg-a" and "--flag".
std::vector<std::string> unicode_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    // A byte that does not start a valid, complete UTF-8 character is kept in the current word as
    // it is, and the scan moves on one byte, so invalid input never stops the split or loses
    // bytes.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      cur += *p++;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (g_unichar_isspace(c) || c == 0x85 || c == 0x1680 || c == 0x2028 || c == 0x2029) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(p, next);
    }
    p = next;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

// The npm package is the first word of the label, so "cowsay and friends" gives "cowsay"; a label
// that is empty or only spaces falls back to the option id.
std::string install_package_name(const InstallOption& option) {
  auto words = unicode_words(option.label);
  return words.empty() ? option.id : words.front();
}

// The gateway config and the listed skill are read before the id is validated, so an unreadable
// config or an unknown skill answers with its own error first.
command::Reply get_skill_detail(const command::Args& args) {
  auto id = args.get<std::string>("skillId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[Skills] Getting detail for: {}", *id);
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  auto entry = require_listed_skill(*id);
  if (!entry) return std::move(entry).take_err();
  if (!is_valid_skill_id(*id)) return err("Invalid skill name");

  std::optional<std::string> content;
  std::optional<std::string> primary_env;
  // SKILL.md is optional: a missing file, a read error or text that is not valid UTF-8 leaves
  // skill_md_content null and primary_env unset rather than failing the command.
  if (auto text = fs::read_file_if_exists(entry->dir + "/SKILL.md"); text && *text && text::is_valid_utf8(**text)) {
    content = std::move(**text);
    if (auto fm = parse_skill_front_matter(*content)) {
      if (const json::Value* md = get_skill_metadata(*fm); md && md->is_object()) {
        // primaryEnv is taken only when the metadata block is an object and the value is a string.
        if (auto pe = md->find("primaryEnv"); pe != md->end() && pe->is_string()) primary_env = pe->get<std::string>();
      }
    }
  }
  // The lookup is given both the id and the slug of the skill's display name.
  auto config = find_skill_config_entry(*id, slugify_skill_name(entry->name), *doc);

  json::Ordered out = skill_list_entry_json(*entry);
  out["config"] = config ? skill_config_entry_detail(*config) : json::Ordered(nullptr);
  out["path"] = entry->dir;
  out["skill_md_content"] = content ? json::Ordered(*content) : json::Ordered(nullptr);
  // True when the front matter names a primary variable or the listing requires at least one
  // environment variable.
  out["requires_api_key"] = primary_env.has_value() || !entry->required_env.empty();
  out["primary_env"] = primary_env ? json::Ordered(*primary_env) : json::Ordered(nullptr);
  log::info(kLog, "[Skills] Returning detail for {}", *id);
  return command::answer_json(out);
}

// Eligible means no required program and no required variable is missing; install options are
// listed either way.
command::Reply check_skill_requirements(const command::Args& args) {
  auto id = args.get<std::string>("skillId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[Skills] Checking requirements for: {}", *id);
  auto entry = require_listed_skill(*id);
  if (!entry) return std::move(entry).take_err();
  json::Value missing_bins = json::Value::array();
  for (const auto& bin : entry->required_bins)
    if (!is_command_available(bin)) missing_bins.push_back(bin);
  json::Value missing_env = json::Value::array();
  for (const auto& var : entry->required_env) {
    // A name holding a NUL cannot be passed to getenv, so it counts as missing. A value that is
    // not valid UTF-8 also counts as missing, while one set to an empty string counts as present.
    const char* v = var.find('\0') == std::string::npos ? std::getenv(var.c_str()) : nullptr;
    if (!v || !text::is_valid_utf8(v)) missing_env.push_back(var);
  }
  json::Value options = json::Value::array();
  for (const auto& o : entry->install_options) {
    json::Value option = json::Value::object();
    option["bins"] = o.bins;
    option["id"] = o.id;
    option["kind"] = o.kind;
    option["label"] = o.label;
    options.push_back(std::move(option));
  }
  json::Value out = json::Value::object();
  out["eligible"] = missing_bins.empty() && missing_env.empty();
  out["installOptions"] = std::move(options);
  out["missingBins"] = std::move(missing_bins);
  out["missingEnv"] = std::move(missing_env);
  out["skillId"] = *id;
  return command::answer_json(out);
}

// Only the node kind is installed, through a global npm install; brew and every other kind answer
// with an error before anything runs.
command::Reply install_skill_dependency(const command::Args& args) {
  auto id = args.get<std::string>("skillId");
  if (!id) return std::move(id).take_err();
  auto install_id = args.get<std::string>("installId");
  if (!install_id) return std::move(install_id).take_err();
  log::info(kLog, "[Skills] Installing dependency for: {} - {}", *id, *install_id);
  auto entry = require_listed_skill(*id);
  if (!entry) return std::move(entry).take_err();
  const InstallOption* option = nullptr;
  // When two options share an id, the first one in the listing is used.
  for (const auto& o : entry->install_options) {
    if (o.id == *install_id) {
      option = &o;
      break;
    }
  }
  if (!option) return err("Install option '" + *install_id + "' not found");
  if (option->kind == "brew") return err("Homebrew or Nvm only supported on macOS");
  if (option->kind != "node") return err("Unsupported install type: " + option->kind);

  const std::string package = install_package_name(*option);
  // The package comes from a skill's own file; only a registry name may
  // reach npm, never a path, URL, git address or option.
  if (!is_valid_npm_package_name(package)) {
    log::warn(kLog, "[Skills] ✗ Refused npm package {}", text::debug_quoted(package));
    return err("Invalid npm package name: " + text::debug_quoted(package) +
               " (only registry package names such as name, @scope/name or name@1.0.0 can be installed)");
  }
  log::info(kLog, "[Skills] npm install -g {}", package);
  auto run = process::run_captured("npm", {"install", "-g", package}, {});
  if (!run) return err("Failed to run npm install: " + run.error());
  // A run that starts but exits unsuccessfully reports npm's standard error, with bytes that are
  // not UTF-8 replaced.
  if (!run->success()) return err("Install failed: " + text::lossy_utf8(run->err));
  log::info(kLog, "[Skills] ✓ Installed {} via npm", package);
  json::Ordered out = json::Ordered::object();
  out["success"] = true;
  out["message"] = "Installed " + package + " via npm";
  out["installId"] = *install_id;
  return command::answer_json(out);
}

command::Reply open_skill_directory(const command::Args& args) {
  auto id = args.get<std::string>("skillId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[Skills] Opening directory for: {}", *id);
  auto entry = require_listed_skill(*id);
  if (!entry) return std::move(entry).take_err();
  // As in get_skill_detail, the id check follows the listing lookup, and the folder must still
  // exist on disk before the desktop is asked to open it.
  if (!is_valid_skill_id(*id)) return err("Invalid skill name");
  const std::string& path = entry->dir;
  if (!fs::exists_stat(path)) return err("Skill directory not found: " + path);
  if (auto opened = desktop::open_target(path); !opened) return err("Failed to open directory: " + opened.error());
  log::info(kLog, "[Skills] Opened directory: {}", path);
  // The answer is the bare folder path as text, not JSON.
  return command::answer_text(path);
}

}  // namespace marlune::skills
