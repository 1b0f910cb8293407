/*
 * Builds the skill listing. For each skill folder it reads SKILL.md only up to the end of its
 * front matter and parses that text once per distinct text, through a memo shared by the whole
 * process. It then joins the result with the gateway configuration and with a per-listing cache of
 * `which` answers to make a SkillListEntry. list_all_skills scans the bundled folder, then the
 * managed folder, then the extra folders from the configuration. It keeps the first entry for each
 * id and sorts the entries by name. The command handlers turn entries into ordered JSON.
 */
#include "commands/skills/skill_list.hpp"

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "commands/skills/agents_view.hpp"
#include "commands/skills/front_matter.hpp"
#include "commands/skills/skill_config.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "gateway/store.hpp"

namespace marlune::skills {
namespace {

constexpr std::string_view kLog = "marlune::commands::skills";

// One inferred tag and the lowercase substrings that earn it. Matching is by plain substring, so
// "pr" also matches inside "project" or "print".
struct TagRow {
  const char* tag;
  std::vector<const char*> keywords;
};

// Built once on first use and returned by reference. The order of the rows here is the order in
// which infer_skill_tags emits tags.
const std::vector<TagRow>& tag_rows() {
  static const std::vector<TagRow> rows = {
      {"github", {"github", "gh", "pr", "issue", "repo"}},
      {"slack", {"slack", "channel", "message"}},
      {"git", {"git", "commit", "branch"}},
      {"api", {"api", "rest", "graphql"}},
      {"cli", {"cli", "command", "terminal"}},
      {"web", {"web", "browser", "http"}},
      {"ai", {"ai", "llm", "gpt", "claude", "gemini"}},
      {"image", {"image", "picture", "photo"}},
      {"weather", {"weather", "forecast", "temperature"}},
      {"productivity", {"task", "todo", "project", "trello"}},
      {"communication", {"message", "chat", "notify"}},
      {"automation", {"automate", "schedule", "workflow"}},
      {"development", {"code", "develop", "build", "test"}},
      {"data", {"data", "json", "csv", "database"}},
  };
  return rows;
}

// True only for a variable that is set and whose value is valid UTF-8. A name with an embedded NUL
// is refused first, because getenv would see only the part before it.
bool env_is_set(const std::string& name) {
  if (name.find('\0') != std::string::npos) return false;
  const char* v = std::getenv(name.c_str());
  return v && text::is_valid_utf8(v);
}

// What `which` answered for each program during one listing: many skills
// need the same few programs, and the answer holds for the listing. Nothing
// is kept from one listing to the next, so a program installed (or a PATH
// changed) in between is seen by the next listing.
class ProgramProbes {
 public:
  // Runs is_command_available once per distinct program name and answers later calls from the map,
  // so ten skills that need "git" cost a single `which`.
  bool available(const std::string& program) {
    auto it = found_.find(program);
    if (it == found_.end()) it = found_.emplace(program, is_command_available(program)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, bool> found_;
};

// A skill is eligible when it is not disabled, every required program is found, and every required
// variable is supplied. A variable counts as supplied if it is in the environment, in the config
// entry's env map, or, for the variable named as primaryEnv, covered by a configured api_key.
// Checking stops at the first failure, so the programs after a missing one are never probed.
bool eligible(const SkillListEntry& e, const std::optional<std::string>& primary_env,
              const std::optional<SkillConfigEntry>& config, ProgramProbes& probes) {
  if (e.disabled) return false;
  for (const auto& bin : e.required_bins)
    if (!probes.available(bin)) return false;
  for (const auto& var : e.required_env) {
    if (env_is_set(var)) continue;
    if (config && config->env.count(var)) continue;
    // Example: primaryEnv is "FOO_KEY", requires.env is ["FOO_KEY"], the variable is unset, and
    // the config entry has api_key. The variable counts as provided.
    if (config && primary_env && *primary_env == var && config->api_key) continue;
    return false;
  }
  return true;
}

// What a listing takes from one front matter: everything but what depends on
// the configuration and the machine (disabled, eligible).
struct SkillInfo {
  std::string id;
  std::string slug;
  std::string name;
  std::string description;
  std::optional<std::string> emoji;
  std::optional<std::string> homepage;
  std::optional<std::string> primary_env;
  std::vector<std::string> tags;
  std::vector<std::string> required_env;
  std::vector<std::string> required_bins;
  std::vector<InstallOption> install_options;

  // Estimates the size of the entry for the memo's byte bound. It counts each string's length plus
  // one sizeof per element; string capacity and container overhead are not counted.
  std::size_t bytes() const {
    std::size_t n = sizeof(SkillInfo) + id.size() + slug.size() + name.size() + description.size() +
                    (emoji ? emoji->size() : 0) + (homepage ? homepage->size() : 0) +
                    (primary_env ? primary_env->size() : 0);
    for (const auto& v : {&tags, &required_env, &required_bins})
      for (const auto& t : *v) n += sizeof(std::string) + t.size();
    for (const auto& o : install_options) {
      n += sizeof(InstallOption) + o.id.size() + o.kind.size() + o.label.size();
      for (const auto& b : o.bins) n += sizeof(std::string) + b.size();
    }
    return n;
  }
};
using SharedInfo = std::shared_ptr<const SkillInfo>;

// Returns nullptr when the YAML does not parse, and the memo stores that answer too, so a broken
// front matter is not parsed again on the next listing. A metadata value that is not an object is
// ignored, as if absent.
SharedInfo skill_info(const std::string& yaml) {
  FrontMatter fm = parse_front_matter_yaml(yaml);
  if (!fm) return nullptr;
  const json::Value* obj = fm->is_object() ? &*fm : nullptr;
  const json::Value* md = get_skill_metadata(*fm);
  if (md && !md->is_object()) md = nullptr;
  auto info = std::make_shared<SkillInfo>();
  // The name falls back to "unknown" and the description to empty when string_field yields
  // nothing. Slug and tags below are computed from this settled name.
  info->name = json::string_field(obj, "name").value_or("unknown");
  info->description = json::string_field(obj, "description").value_or("");
  info->homepage = json::string_field(obj, "homepage");
  info->emoji = json::string_field(md, "emoji");
  info->primary_env = json::string_field(md, "primaryEnv");
  if (md) {
    auto req = md->find("requires");
    if (req != md->end() && req->is_object()) {
      info->required_env = json::string_items(&*req, "env");
      info->required_bins = json::string_items(&*req, "bins");
    }
    if (auto inst = md->find("install"); inst != md->end()) info->install_options = read_install_options(*inst);
  }
  // The id comes from get_skill_key over the whole front matter and the name. The slug is kept
  // only so that the config lookup in read_skill can try it alongside the id.
  info->id = get_skill_key(*fm, info->name);
  info->slug = slugify_skill_name(info->name);
  info->tags = infer_skill_tags(info->name, info->description);
  return info;
}

// Parsing front matter costs several times reading the file, and a listing
// reads every SKILL.md each time. What a listing takes from a front matter
// depends on its text alone, so it is remembered by that exact text: a
// changed file is read anew, an unchanged one is not, and nothing can go
// stale. The bound is far above any real number of skills; beyond it a
// random entry makes room, so a listing larger than the bound still finds
// most of its skills instead of none (as dropping the oldest or everything
// would do when a listing goes round more skills than fit).
class SkillInfoMemo {
 public:
  // At most 50000 entries by default. The test hook can lower this, but never below one.
  static constexpr std::size_t kMaxEntries = 50000;
  // 64 MiB budget, measured with cost().
  static constexpr std::size_t kMaxBytes = 64u << 20;
  // Front matter larger than 16 KiB is still parsed on every listing but is never stored.
  static constexpr std::size_t kMaxYamlBytes = 16u << 10;

  // Returns nullopt on a miss, but an engaged optional holding nullptr for a text known not to
  // parse, so a caller can tell the two cases apart. Each hit increments hits_.
  std::optional<SharedInfo> find(const std::string& yaml) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(yaml);
    if (it == entries_.end()) return std::nullopt;
    ++hits_;
    return it->second;
  }
  // The cost is computed before the lock is taken. A text already present is left as it is,
  // because two listings may parse the same text at the same moment. Entries are evicted at random
  // until both the count bound and the byte bound have room. An entry that alone exceeds kMaxBytes
  // empties the map and is then stored anyway.
  void put(const std::string& yaml, const SharedInfo& info) {
    if (yaml.size() > kMaxYamlBytes) return;
    const std::size_t size = cost(yaml, info);
    std::lock_guard lk(mu_);
    if (entries_.count(yaml)) return;
    while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes_ + size > kMaxBytes)) evict_one();
    entries_.emplace(yaml, info);
    bytes_ += size;
  }
  // Only the entries and the byte total are reset; hits_ keeps counting.
  void clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
    bytes_ = 0;
  }
  // Shrinking the bound evicts at once down to the new count.
  void set_max_entries(std::size_t n) {
    std::lock_guard lk(mu_);
    max_entries_ = std::max<std::size_t>(n, 1);
    while (entries_.size() > max_entries_) evict_one();
  }
  RememberedSkills counts() {
    std::lock_guard lk(mu_);
    return {entries_.size(), hits_};
  }

 private:
  // Twice the YAML length, plus 64, plus the info estimate. Example: a 1000-byte text that failed
  // to parse costs 2064. The same formula is used on insert and on eviction, so bytes_ returns to
  // its earlier value when an entry leaves.
  static std::size_t cost(const std::string& yaml, const SharedInfo& info) {
    return 2 * yaml.size() + 64 + (info ? info->bytes() : 0);
  }
  // Picks a random bucket and walks forward, wrapping around, to the first non-empty bucket, then
  // erases that bucket's first entry. Callers call it only on a non-empty map; on an empty map the
  // walk would not end.
  void evict_one() {
    std::uniform_int_distribution<std::size_t> pick(0, entries_.bucket_count() - 1);
    for (std::size_t b = pick(rng_);; b = (b + 1) % entries_.bucket_count()) {
      if (entries_.bucket_size(b) == 0) continue;
      // Looked up again by key because begin(b) gives a bucket-local iterator, which erase does
      // not accept.
      auto it = entries_.find(entries_.begin(b)->first);
      // The min keeps bytes_ from wrapping below zero.
      bytes_ -= std::min(bytes_, cost(it->first, it->second));
      entries_.erase(it);
      return;
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, SharedInfo> entries_;
  std::size_t bytes_ = 0;
  std::size_t hits_ = 0;
  std::size_t max_entries_ = kMaxEntries;
  // With a fixed seed, the eviction sequence is the same from run to run.
  std::mt19937_64 rng_{0x5EED};
};

// One memo for the process, built on first use. Its mutex lets concurrent listings share it.
SkillInfoMemo& memo() {
  static SkillInfoMemo m;
  return m;
}

// Returns nullptr when the content has no front matter block (nothing is stored) or when the block
// does not parse (stored as nullptr). Find and put take the lock separately, so two callers may
// both parse the same text.
SharedInfo remembered_skill_info(std::string_view content) {
  auto yaml = front_matter_yaml(content);
  if (!yaml) return nullptr;
  if (auto known = memo().find(*yaml)) return *known;
  SharedInfo info = skill_info(*yaml);
  memo().put(*yaml, info);
  return info;
}

// Turns one folder into an entry. It returns nothing when SKILL.md has no readable front matter
// head, is not UTF-8, or does not parse. The shared info stays immutable in the memo and its
// fields are copied out. The config entry, disabled and eligible are worked out on every call.
std::optional<SkillListEntry> read_skill(const std::string& dir, std::string_view source, bool bundled,
                                         const json::Value* config, ProgramProbes& probes) {
  // Only as far as the front matter goes: a listing needs nothing of the
  // body, which may be any size.
  auto head = read_front_matter_head(dir + "/SKILL.md");
  if (!head) return std::nullopt;
  const std::string& text_bytes = *head;
  // glib's check is the fast one but refuses NUL bytes, which UTF-8 allows.
  if (!g_utf8_validate(text_bytes.data(), static_cast<gssize>(text_bytes.size()), nullptr) &&
      !text::is_valid_utf8(text_bytes)) {
    return std::nullopt;
  }
  SharedInfo info = remembered_skill_info(text_bytes);
  if (!info) return std::nullopt;

  SkillListEntry e;
  e.id = info->id;
  e.name = info->name;
  e.description = info->description;
  e.homepage = info->homepage;
  e.emoji = info->emoji;
  e.required_env = info->required_env;
  e.required_bins = info->required_bins;
  e.install_options = info->install_options;
  e.tags = info->tags;
  std::optional<SkillConfigEntry> entry;
  // The config entry is looked up by id and by slug. Without a configuration there is no entry, so
  // the skill is enabled and only the environment can supply required variables.
  if (config) entry = find_skill_config_entry(e.id, info->slug, *config);
  // A skill is disabled only by a config entry that exists and has enabled set to false.
  e.disabled = entry && !entry->enabled;
  e.source = std::string(source);
  e.bundled = bundled;
  e.eligible = eligible(e, info->primary_env, entry, probes);
  e.dir = dir;
  return e;
}

// Any read failure becomes nullopt and its error is dropped. Callers then carry on as if there
// were no configuration.
std::optional<json::Value> read_config_quietly() {
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::nullopt;
  return std::move(doc).value();
}

}  // namespace

// version and author are always null, and dir is never written.
json::Ordered skill_list_entry_json(const SkillListEntry& e) {
  json::Ordered o = json::Ordered::object();
  o["id"] = e.id;
  o["name"] = e.name;
  o["description"] = e.description;
  o["emoji"] = e.emoji ? json::Ordered(*e.emoji) : json::Ordered(nullptr);
  o["homepage"] = e.homepage ? json::Ordered(*e.homepage) : json::Ordered(nullptr);
  o["source"] = e.source;
  o["bundled"] = e.bundled;
  o["eligible"] = e.eligible;
  o["disabled"] = e.disabled;
  o["tags"] = e.tags;
  o["version"] = nullptr;
  o["author"] = nullptr;
  o["required_env"] = e.required_env;
  o["required_bins"] = e.required_bins;
  o["install_options"] = install_options_json(e.install_options);
  return o;
}

json::Ordered skill_list_json(const SkillList& list) {
  json::Ordered o = json::Ordered::object();
  json::Ordered arr = json::Ordered::array();
  for (const auto& e : list.skills) arr.push_back(skill_list_entry_json(e));
  o["skills"] = std::move(arr);
  // total is the number of entries in the list after duplicate ids are dropped.
  o["total"] = list.skills.size();
  o["eligible_count"] = list.eligible_count;
  return o;
}

namespace {

// An empty path or a folder that cannot be opened gives an empty vector, not an error. Names are
// collected and the handle is closed before any SKILL.md is read. Entries come out in readdir
// order.
std::vector<SkillListEntry> scan_dir(const std::string& dir, std::string_view source, bool bundled,
                                     const json::Value* config, ProgramProbes& probes) {
  std::vector<SkillListEntry> out;
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  // The listing's own type spares a stat for plain folders; links and
  // file systems that give no type are looked at.
  std::vector<std::pair<std::string, bool>> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Regular files and other types are skipped without a stat.
    if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    names.emplace_back(std::move(name), e->d_type == DT_DIR);
  }
  ::closedir(d);
  for (const auto& [name, known_dir] : names) {
    const std::string path = dir + "/" + text::lossy_utf8(name);
    // A link or an entry of unknown type is kept only when a stat shows a folder.
    if (!known_dir && !fs::is_dir_stat(path)) continue;
    if (auto e = read_skill(path, source, bundled, config, probes)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

// Each call gets its own probe cache, so `which` answers are shared only within this one folder.
std::vector<SkillListEntry> scan_skills_dir(const std::string& dir, std::string_view source, bool bundled,
                                            const json::Value* config) {
  ProgramProbes probes;
  return scan_dir(dir, source, bundled, config, probes);
}

void forget_parsed_front_matter() { memo().clear(); }
void set_remembered_skills_bound_for_tests(std::optional<std::size_t> entries) {
  // nullopt restores the default kMaxEntries.
  memo().set_max_entries(entries.value_or(SkillInfoMemo::kMaxEntries));
}
RememberedSkills remembered_skills_for_tests() { return memo().counts(); }

// Only "~" and paths starting with "~/" change. Example: "~/x" becomes the home folder followed by
// "/x". "~user/x", or a home folder that cannot be found, leaves the path as given.
std::string expand_home(const std::string& dir) {
  if (dir == "~" || dir.rfind("~/", 0) == 0) {
    if (auto home = process::home_dir()) return *home + dir.substr(1);
  }
  return dir;
}

SkillList list_all_skills() {
  log::info(kLog, "[Skills] Getting skills list...");
  const std::optional<json::Value> doc = read_config_quietly();
  const json::Value* config = doc ? &*doc : nullptr;

  // Each folder is paired with its source label and bundled flag. The order of this vector decides
  // which copy of a duplicated id is kept.
  std::vector<std::pair<std::string, std::pair<std::string_view, bool>>> folders;
  folders.push_back({get_skills_dir(kBundled), {kBundled, true}});
  folders.push_back({get_skills_dir(kManaged), {kManaged, false}});
  // Extra folders come from /skills/load/extraDirs when that value is an array. Items that are not
  // strings are skipped, and each path has "~" expanded.
  if (config) {
    if (const json::Value* extra = json::find_at_pointer(*config, "/skills/load/extraDirs");
        extra && extra->is_array()) {
      for (const auto& v : *extra)
        if (v.is_string()) folders.push_back({expand_home(v.get<std::string>()), {kExtra, false}});
    }
  }

  SkillList list;
  std::unordered_set<std::string> seen;
  // One probe cache serves all the folders, so a program required by skills in several folders is
  // probed once.
  ProgramProbes probes;
  for (const auto& [dir, label] : folders) {
    for (auto& e : scan_dir(dir, label.first, label.second, config, probes)) {
      // Example: an id "x" found in both the bundled and the managed folder keeps the bundled
      // entry, because bundled is scanned first.
      if (!seen.insert(e.id).second) continue;
      list.skills.push_back(std::move(e));
    }
  }
  // Entries are large: order pointers, then move each entry once.
  std::vector<SkillListEntry*> order;
  order.reserve(list.skills.size());
  for (auto& e : list.skills) order.push_back(&e);
  // Names are compared as bytes, so "Zeta" sorts before "alpha". Skills with equal names keep the
  // folder order.
  std::stable_sort(order.begin(), order.end(),
                   [](const SkillListEntry* a, const SkillListEntry* b) { return a->name < b->name; });
  std::vector<SkillListEntry> sorted;
  sorted.reserve(order.size());
  // Each entry is moved out through its pointer. The moved-from originals are dropped when
  // list.skills is replaced on the next line.
  for (SkillListEntry* e : order) sorted.push_back(std::move(*e));
  list.skills = std::move(sorted);
  // Counted after duplicates are dropped, so a skipped duplicate never adds to eligible_count.
  for (const auto& e : list.skills) list.eligible_count += e.eligible ? 1 : 0;
  log::info(kLog, "[Skills] Returning {} skills, {} eligible", list.skills.size(), list.eligible_count);
  return list;
}

// Runs a full listing on every lookup, so the answer reflects the current files and configuration.
// An id present in several folders resolves to the first folder scanned.
std::optional<SkillListEntry> find_listed_skill(std::string_view id) {
  SkillList list = list_all_skills();
  for (auto& e : list.skills)
    if (e.id == id) return std::move(e);
  return std::nullopt;
}

Result<SkillListEntry> require_listed_skill(std::string_view id) {
  auto e = find_listed_skill(id);
  if (!e) return err("Skill '" + std::string(id) + "' not found");
  return std::move(*e);
}

// A name containing NUL is refused. Otherwise `which` runs with the name as a single argument, and
// only a successful exit counts; a run that fails to start counts as unavailable.
bool is_command_available(std::string_view program) {
  if (program.find('\0') != std::string_view::npos) return false;
  auto r = process::run_captured("which", {std::string(program)}, {});
  return r && r->success();
}

// Lowercases both texts once, then adds each row's tag at most once, on the first keyword found in
// either text, in table order. Example: "GitHub PR helper" gives "github" (via "github") and then
// "git" (via the "git" inside "github").
std::vector<std::string> infer_skill_tags(std::string_view name, std::string_view description) {
  const std::string n = text::lower_utf8(name);
  const std::string d = text::lower_utf8(description);
  std::vector<std::string> tags;
  for (const auto& row : tag_rows()) {
    for (const char* k : row.keywords) {
      if (n.find(k) != std::string::npos || d.find(k) != std::string::npos) {
        tags.emplace_back(row.tag);
        break;
      }
    }
  }
  return tags;
}

command::Reply get_skills_list(const command::Args&) {
  return command::answer_json(skill_list_json(list_all_skills()));
}

namespace {
// Returns a bare JSON array, unlike get_skills_list, which returns an object with skills, total
// and eligible_count.
command::Reply entries_answer(const std::vector<SkillListEntry>& entries) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& e : entries) arr.push_back(skill_list_entry_json(e));
  return command::answer_json(arr);
}
}  // namespace

// Scans only the bundled folder. There is no dedup and no sorting, so entries come in readdir
// order.
command::Reply get_builtin_skills(const command::Args&) {
  log::info(kLog, "[Skills] Getting builtin skills...");
  const std::optional<json::Value> doc = read_config_quietly();
  auto entries = scan_skills_dir(get_skills_dir(kBundled), kBundled, true, doc ? &*doc : nullptr);
  log::info(kLog, "[Skills] Returning {} builtin skills", entries.size());
  return entries_answer(entries);
}

// The agentId is checked by check_agent_id before the workspace path is resolved. Entries are
// labelled "agent-" followed by the id, with bundled set to false.
command::Reply get_agent_skills(const command::Args& args) {
  auto agent = args.get<std::string>("agentId");
  if (!agent) return std::move(agent).take_err();
  log::info(kLog, "[Skills] Getting skills for agent: {}", *agent);
  if (auto st = check_agent_id(*agent); !st) return std::move(st).take_err();
  const std::optional<json::Value> doc = read_config_quietly();
  const json::Value* config = doc ? &*doc : nullptr;
  auto workspace = agent_workspace_dir(*agent, config);
  if (!workspace) return std::move(workspace).take_err();
  auto entries = scan_skills_dir(*workspace + "/skills", "agent-" + *agent, false, config);
  log::info(kLog, "[Skills] Agent {} has {} skills", *agent, entries.size());
  return entries_answer(entries);
}

}  // namespace marlune::skills
