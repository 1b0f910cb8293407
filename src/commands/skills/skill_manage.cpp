// Creating and deleting skills, and the copies agents keep of them.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands/skills/front_matter.hpp"
#include "commands/skills/skills.hpp"
#include "core/fs.hpp"
#include "gateway/paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "gateway/store.hpp"

namespace marlune::skills {
namespace {

constexpr std::string_view kLog = "marlune::commands::skills";

// Builds a YAML flow list from each item's yaml_quoted form, separated by commas with no spaces.
// An empty vector gives "[]".
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += yaml_quoted(items[i]);
  }
  return out + "]";
}

// The first field of the generated front matter that does not read back as
// given, or none.
std::optional<std::string> field_lost(const json::Value& fm, const CreateSkillParams& p) {
  // Fields are compared in document order and the first mismatch is named. Optional fields compare
  // as optionals, so an omitted homepage must also read back as absent.
  if (json::string_field(&fm, "name") != p.name) return "name";
  if (json::string_field(&fm, "description") != p.description) return "description";
  if (json::string_field(&fm, "homepage") != p.homepage) return "homepage";
  const json::Value* md = get_skill_metadata(fm);
  if (json::string_field(md, "emoji") != p.emoji) return "emoji";
  // requires is looked for only inside an object metadata. Otherwise string_items receives null
  // for both lists.
  const json::Value* req = nullptr;
  if (md && md->is_object()) {
    if (auto it = md->find("requires"); it != md->end()) req = &*it;
  }
  if (json::string_items(req, "env") != p.required_env) return "required_env";
  if (json::string_items(req, "bins") != p.required_bins) return "required_bins";
  return std::nullopt;
}

// Builds the reply from the params without rereading the file. eligible is true only when nothing
// is required, and dir and install_options stay empty.
SkillListEntry created_entry(const std::string& id, const CreateSkillParams& p) {
  SkillListEntry e;
  e.id = id;
  e.name = p.name;
  e.description = p.description;
  e.emoji = p.emoji;
  e.homepage = p.homepage;
  // Agent copies are labelled "agent"; everything else gets the managed label.
  e.source = p.agent_id ? "agent" : std::string(kManaged);
  e.bundled = false;
  e.eligible = p.required_env.empty() && p.required_bins.empty();
  e.disabled = false;
  e.tags = infer_skill_tags(p.name, p.description);
  e.required_env = p.required_env;
  e.required_bins = p.required_bins;
  return e;
}

// Creates a hidden sibling ".<stem>.tmp-" with six characters filled in by mkdtemp, inside parent,
// so a later rename into parent stays within one folder. Returns the full path.
Result<std::string> make_temp_dir(const std::string& parent, const std::string& stem) {
  std::string tmpl = parent + "/." + stem + ".tmp-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return err(fs::os_error_text(errno));
  return tmpl;
}

}  // namespace

// Emits name, description, the optional homepage, then metadata with emoji and a requires flow
// map, then a short body. The metadata block appears only when an emoji or a requirement is given.
// The text is returned only if parsing it gives every field back unchanged.
Result<std::string> generate_skill_md(const CreateSkillParams& p) {
  std::string md = "---\n";
  md += "name: " + yaml_scalar(p.name) + "\n";
  md += "description: " + yaml_scalar(p.description) + "\n";
  if (p.homepage) md += "homepage: " + yaml_scalar(*p.homepage) + "\n";
  std::vector<std::string> metadata;  // already in key order: emoji, requires
  if (p.emoji) metadata.push_back("emoji: " + yaml_quoted(*p.emoji));
  if (!p.required_env.empty() || !p.required_bins.empty()) {
    std::string req = "requires: {";
    // Example: bins ["jq"] and env ["TOKEN"] give requires: {"bins":[…],"env":[…]}, with bins
    // always first and the comma only when both are present.
    if (!p.required_bins.empty()) req += "\"bins\":" + quoted_list(p.required_bins);
    if (!p.required_env.empty()) {
      if (!p.required_bins.empty()) req += ',';
      req += "\"env\":" + quoted_list(p.required_env);
    }
    metadata.push_back(req + "}");
  }
  if (!metadata.empty()) {
    md += "metadata:\n  brimhold:\n";
    for (const auto& line : metadata) md += "    " + line + "\n";
  }
  // The body repeats the name and description without quoting. Only the front matter is checked
  // below.
  md += "---\n\n# " + p.name + "\n\n" + p.description + "\n\n## Usage\n\nDescribe how to use this skill here.\n";

  // Whatever the quoting, the front matter must give every value back as it
  // was typed; a value that would come back changed is refused by name.
  auto fm = parse_skill_front_matter(md);
  if (!fm) return err("Invalid SKILL.md frontmatter");
  if (auto lost = field_lost(*fm, p)) {
    return err("The " + *lost + " cannot be written into SKILL.md front matter unchanged");
  }
  return md;
}

// Supplied content is written as given; it only has to parse and yield a valid id. The id comes
// from get_skill_key over the front matter, so it can differ from p.name.
command::Reply create_skill(const command::Args& args) {
  auto params = args.get<CreateSkillParams>("params");
  if (!params) return std::move(params).take_err();
  const CreateSkillParams& p = *params;
  log::info(kLog, "[Skills] Creating skill: {}", p.name);

  std::string content;
  if (p.skill_md_content) {
    content = *p.skill_md_content;
  } else {
    auto generated = generate_skill_md(p);
    if (!generated) return std::move(generated).take_err();
    content = std::move(*generated);
  }
  auto fm = parse_skill_front_matter(content);
  if (!fm) return err("Invalid SKILL.md frontmatter");
  const std::string id = get_skill_key(*fm, p.name);
  // A blank or invalid id is refused before any path is built from it.
  if (text::trim(id).empty() || !is_valid_skill_id(id)) return err("Invalid skill name");

  std::string base;
  if (p.agent_id) {
    if (auto st = check_agent_id(*p.agent_id); !st) return std::move(st).take_err();
    auto dir = get_agent_skills_dir(*p.agent_id);
    if (!dir) return std::move(dir).take_err();
    base = std::move(*dir);
  } else {
    base = get_skills_dir(kManaged);
  }
  const std::string dir = base + "/" + id;
  // Only a folder seen to be there is "already there"; a path that cannot be
  // looked at (a name too long, say) fails the way creating it would.
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) return err("Skill '" + id + "' already exists");
  if (const int e = errno; !fs::is_missing_errno(e)) return err("Failed to create directory: " + fs::os_error_text(e));
  if (auto st = gateway::create_gateway_dirs(dir); !st) return err("Failed to create directory: " + st.error());
  if (auto st = fs::write_file_creating_dirs(dir + "/SKILL.md", content); !st) {
    return err("Failed to write SKILL.md: " + st.error());
  }
  // Only managed skills get a configuration entry; agent copies are not recorded there.
  if (!p.agent_id) {
    if (auto st = ensure_skill_config_entry(id); !st) return std::move(st).take_err();
  }
  log::info(kLog, "[Skills] Skill {} created successfully", id);
  return command::answer_json(skill_list_entry_json(created_entry(id, p)));
}

// Removes the folder where the listed entry was found, and refuses bundled skills. If another
// folder scanned later holds the same id, that copy stays and will appear in the next listing.
command::Reply delete_skill(const command::Args& args) {
  auto id = args.get<std::string>("skillId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[Skills] Deleting skill: {}", *id);
  auto entry = require_listed_skill(*id);
  if (!entry) return std::move(entry).take_err();
  if (entry->bundled) return err("Cannot delete bundled skills");
  if (!is_valid_skill_id(*id)) return err("Invalid skill name");
  if (auto st = remove_tree(entry->dir); !st) return err("Failed to delete directory: " + st.error());

  // The entry goes with the skill; a configuration that cannot be read or
  // written does not undo a deletion that has happened.
  auto edited = gateway::edit_gateway_config([&](json::Value& doc) -> Status {
    // Erases the entry only when every level of skills.entries is an object. Otherwise the edit
    // returns success and leaves the document as it was.
    if (json::Value* entries = doc.is_object() && doc.contains("skills") && doc["skills"].is_object() &&
                                       doc["skills"].contains("entries") && doc["skills"]["entries"].is_object()
                                   ? &doc["skills"]["entries"]
                                   : nullptr) {
      entries->erase(*id);
    }
    return {};
  });
  if (!edited) log::warn(kLog, "[Skills] Configuration entry of {} not removed: {}", *id, edited.error());
  log::info(kLog, "[Skills] Skill {} deleted", *id);
  return command::answer_text("Skill " + *id + " deleted");
}

// Copies the listed skill's folder into the agent's skills folder under the id, replacing any
// earlier copy.
command::Reply assign_skill_to_agent(const command::Args& args) {
  auto id = args.get<std::string>("skillId");
  if (!id) return std::move(id).take_err();
  auto agent = args.get<std::string>("agentId");
  if (!agent) return std::move(agent).take_err();
  log::info(kLog, "[Skills] Assigning skill {} to agent {}", *id, *agent);
  auto entry = require_listed_skill(*id);
  if (!entry) return std::move(entry).take_err();
  if (!is_valid_skill_id(*id)) return err("Invalid skill name");
  if (auto st = check_agent_id(*agent); !st) return std::move(st).take_err();
  if (!path_present(entry->dir)) return err("Skill directory not found: " + entry->dir);

  auto agent_dir = get_agent_skills_dir(*agent);
  if (!agent_dir) return std::move(agent_dir).take_err();
  const std::string skills_dir = std::move(*agent_dir);
  if (auto st = gateway::create_gateway_dirs(skills_dir); !st) return err("Failed to create agent skills directory: " + st.error());
  const std::string copy = skills_dir + "/" + *id;
  struct stat st {};
  const bool had_copy = ::lstat(copy.c_str(), &st) == 0;
  // A target that is a file rather than a folder or link is refused with the ENOTDIR text before
  // anything is copied.
  if (had_copy && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return err("Failed to remove old directory: " + fs::os_error_text(ENOTDIR));
  }

  // The new copy is made beside the old one and swapped in only when it is
  // complete, so a failed copy leaves the agent with its earlier copy.
  auto staging = make_temp_dir(skills_dir, *id);
  if (!staging) return err("Failed to copy files: " + staging.error());
  if (auto copied = copy_skill_dir(entry->dir, *staging); !copied) {
    (void)remove_tree(*staging);
    return err("Failed to copy files: " + copied.error());
  }
  std::string old_aside;
  if (had_copy) {
    auto aside = make_temp_dir(skills_dir, *id + ".old");
    // The old copy is moved into a second temp folder under the name "copy". That frees the target
    // name for the swap and lets the copy be moved back if the swap fails.
    if (!aside || ::rename(copy.c_str(), (*aside + "/copy").c_str()) != 0) {
      // On a rename failure errno describes the failure. When the temp folder itself failed, its
      // own error text is used instead.
      std::string why = aside ? fs::os_error_text(errno) : aside.error();
      (void)remove_tree(*staging);
      if (aside) (void)remove_tree(*aside);
      return err("Failed to remove old directory: " + why);
    }
    old_aside = *aside;
  }
  // If the swap fails, the old copy is moved back and both temp folders are removed. A failure of
  // the move back is ignored.
  if (::rename(staging->c_str(), copy.c_str()) != 0) {
    std::string why = fs::os_error_text(errno);
    if (!old_aside.empty()) (void)::rename((old_aside + "/copy").c_str(), copy.c_str());
    (void)remove_tree(*staging);
    if (!old_aside.empty()) (void)remove_tree(old_aside);
    return err("Failed to copy files: " + why);
  }
  if (!old_aside.empty()) {
    // A failure to remove the set-aside copy is reported as an error, even though the new copy is
    // already in place.
    if (auto removed = remove_tree(old_aside); !removed) {
      return err("Failed to remove old directory: " + removed.error());
    }
  }
  log::info(kLog, "[Skills] Skill {} assigned to agent {}", *id, *agent);
  return command::answer_text("Skill " + *id + " assigned to agent " + *agent);
}

// Works from the id and agent alone, without a listing, so a copy can be removed even when no
// listed skill has that id. Both are validated before the path is joined.
command::Reply remove_skill_from_agent(const command::Args& args) {
  auto id = args.get<std::string>("skillId");
  if (!id) return std::move(id).take_err();
  auto agent = args.get<std::string>("agentId");
  if (!agent) return std::move(agent).take_err();
  log::info(kLog, "[Skills] Removing skill {} from agent {}", *id, *agent);
  if (!is_valid_skill_id(*id)) return err("Invalid skill name");
  if (auto st = check_agent_id(*agent); !st) return std::move(st).take_err();
  auto agent_dir = get_agent_skills_dir(*agent);
  if (!agent_dir) return std::move(agent_dir).take_err();
  const std::string copy = *agent_dir + "/" + *id;
  if (!path_present(copy)) return err("Agent " + *agent + " does not have skill " + *id);
  if (auto st = remove_tree(copy); !st) return err("Failed to delete directory: " + st.error());
  log::info(kLog, "[Skills] Skill {} removed from agent {}", *id, *agent);
  return command::answer_text("Skill " + *id + " removed from agent " + *agent);
}

}  // namespace marlune::skills
