#include "commands/agents/workspace.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <vector>
#include <mutex>

#include "core/fs.hpp"
#include "gateway/paths.hpp"
#include "core/text.hpp"

namespace marlune::agents {

namespace {

std::string file_path(const std::string& folder, std::string_view file) {
  return folder + "/" + std::string(file);
}

// A value on one identity line: any line break becomes a blank.
std::string one_line(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\r' || c == '\n') {
      out += ' ';
      if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') ++i;
      continue;
    }
    // U+2028 and U+2029 end a line for many readers as well.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < v.size() &&
        static_cast<unsigned char>(v[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
      out += ' ';
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

constexpr std::string_view kSoul =
    "# SOUL.md - Persona & Boundaries\n\n## 人格特质\n- Tone:\n- Communication style:\n- Personality:\n\n"
    "## 行为边界\n- Can do:\n- Cannot do:\n- Limitations:\n\n## 语气风格\n- Greeting style:\n"
    "- Response length:\n- Use of emojis:\n";
constexpr std::string_view kAgents =
    "# AGENTS.md - Capabilities & Safety\n\n## 能力范围\n- Primary functions:\n- Specialized skills:\n"
    "- Tools available:\n\n## 安全准则\n- Data privacy:\n- Content restrictions:\n"
    "- Verification requirements:\n\n## 工作流程\n- Task prioritization:\n- Error handling:\n- Escalation:\n";
constexpr std::string_view kUser =
    "# USER.md - User Profile\n\n## 基础信息\n- Name:\n- Preferred address:\n- Pronouns (optional):\n"
    "- Timezone (optional):\n\n## 偏好设置\n- Communication preferences:\n- Topic interests:\n"
    "- Feedback style:\n\n## 备注\n- Notes:\n";
constexpr std::string_view kMemory =
    "# MEMORY.md - Interaction History\n\n## 重要记录\n### 首次互动\n- Date:\n- Context:\n\n## 偏好历史\n"
    "## 重要事项\n## 待跟进\n";

std::string strip_stars(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && v[b] == '*') ++b;
  while (e > b && v[e - 1] == '*') --e;
  return std::string(v.substr(b, e - b));
}

// The key and value of an identity line ("- Name: Ada", "**Name:** Ada",
// "- **Name**: Ada"...): the key lower-cased without its marks, the value
// trimmed. Nothing for a line without a colon.
struct KeyedLine {
  std::string key;
  std::string value;
};
std::optional<KeyedLine> keyed_line(std::string_view raw) {
  std::string line = text::trim(raw);
  size_t dashes = 0;
  while (dashes < line.size() && line[dashes] == '-') ++dashes;
  line = text::trim(std::string_view(line).substr(dashes));
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string key;
  for (char c : std::string_view(line).substr(0, colon)) {
    if (c != '*' && c != '_') key += c;
  }
  return KeyedLine{text::lower_utf8(text::trim(key)),
                   text::trim(strip_stars(std::string_view(line).substr(colon + 1)))};
}

}  // namespace

bool is_workspace_file_name(std::string_view name) {
  for (auto f : WORKSPACE_FILE_NAMES) {
    if (f == name) return true;
  }
  return false;
}

std::string workspace_template(std::string_view file, std::string_view name,
                               const std::optional<std::string>& emoji) {
  if (file == "IDENTITY.md") {
    std::string s = "# IDENTITY.md - Agent Identity\n\n- Name: " + one_line(name) + "\n";
    if (emoji) s += "- Emoji: " + one_line(*emoji) + "\n";
    s += "- Description:\n\n## 基础信息\n- Role:\n- Expertise:\n- Goals:\n";
    return s;
  }
  if (file == "SOUL.md") return std::string(kSoul);
  if (file == "AGENTS.md") return std::string(kAgents);
  if (file == "USER.md") return std::string(kUser);
  return std::string(kMemory);
}

std::string identity_text(std::string_view name, const std::optional<std::string>& emoji,
                          const std::optional<std::string>& description) {
  std::string s = "# Agent Identity\n\n- Name: " + one_line(name) + "\n";
  if (emoji) s += "- Emoji: " + one_line(*emoji) + "\n";
  if (description) s += "- Description: " + one_line(*description) + "\n";
  return s;
}

std::optional<IdentityFileFields> parse_identity_text(std::string_view text) {
  IdentityFileFields f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = keyed_line(text.substr(start, nl - start));
    start = nl + 1;
    if (!line || line->value.empty()) continue;
    if (line->key == "name") f.name = std::move(line->value);
    else if (line->key == "emoji") f.emoji = std::move(line->value);
    else if (line->key == "description") f.description = std::move(line->value);
    else if (line->key == "avatar") f.avatar = std::move(line->value);
    if (nl == text.size()) break;
  }
  if (!f.name && !f.emoji && !f.description) return std::nullopt;
  return f;
}

std::string edit_identity_text(std::string_view text, std::string_view name, const std::optional<std::string>& emoji,
                               const std::optional<std::string>& description) {
  // Each line with its own line break ("\n", "\r\n" or none at the end).
  struct Line {
    std::string body;
    std::string end;
  };
  std::vector<Line> lines;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    const size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t body_end = nl == std::string_view::npos ? text.size() : nl;
    if (body_end > start && text[body_end - 1] == '\r' && nl != std::string_view::npos) --body_end;
    lines.push_back({std::string(text.substr(start, body_end - start)), std::string(text.substr(body_end, stop - body_end))});
    start = stop;
  }

  struct Field {
    std::string_view key;  // as keyed_line gives it
    std::string_view label;
    std::optional<std::string> value;
    std::optional<size_t> at;  // the agent's line: the first with this key
  };
  std::array<Field, 3> fields = {Field{"name", "Name", std::string(name), {}},
                                 Field{"emoji", "Emoji", emoji, {}},
                                 Field{"description", "Description", description, {}}};
  for (size_t i = 0; i < lines.size(); ++i) {
    auto kl = keyed_line(lines[i].body);
    if (!kl) continue;
    for (auto& f : fields) {
      if (!f.at && kl->key == f.key) f.at = i;
    }
  }
  const auto written = [](const Field& f) { return "- " + std::string(f.label) + ": " + one_line(*f.value); };

  // Values go into the lines they own; a line whose value is gone goes.
  std::vector<bool> drop(lines.size(), false);
  for (auto& f : fields) {
    if (!f.at) continue;
    if (f.value) lines[*f.at].body = written(f);
    else drop[*f.at] = true;
  }
  const auto insert_at = [&](size_t pos, Line line) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), std::move(line));
    drop.insert(drop.begin() + static_cast<std::ptrdiff_t>(pos), false);
    for (auto& g : fields) {
      if (g.at && *g.at >= pos) ++*g.at;
    }
  };
  // A missing line goes next to its neighbours in the short form's order,
  // else below a leading title, set apart from the text that follows.
  for (size_t k = 0; k < fields.size(); ++k) {
    Field& f = fields[k];
    if (f.at || !f.value) continue;
    std::optional<size_t> pos;
    for (size_t j = k; !pos && j-- > 0;) {
      if (fields[j].at) pos = *fields[j].at + 1;
    }
    for (size_t j = k + 1; !pos && j < fields.size(); ++j) {
      if (fields[j].at) pos = *fields[j].at;
    }
    bool separate = false;
    if (!pos) {
      size_t p = 0;
      if (!lines.empty() && lines[0].body.starts_with("#")) {
        p = 1;
        if (lines.size() > 1 && text::trim(lines[1].body).empty()) p = 2;
      }
      pos = p;
      separate = p < lines.size() && !text::trim(lines[p].body).empty();
    }
    // The new line ends the way the one before it does; a last line without
    // a line break gets one, and the new line ends the text as it did.
    std::string end = "\n";
    if (*pos > 0) {
      Line& before = lines[*pos - 1];
      if (before.end.empty()) {
        before.end = "\n";
        end.clear();
      } else {
        end = before.end;
      }
    }
    if (separate) insert_at(*pos, Line{"", "\n"});
    insert_at(*pos, Line{written(f), std::move(end)});
    f.at = *pos;
  }

  std::string out;
  out.reserve(text.size() + 64);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (drop[i]) continue;
    out += lines[i].body;
    out += lines[i].end;
  }
  return out;
}

std::optional<IdentityFileFields> parse_identity_file(const std::string& workspace_dir) {
  auto r = fs::read_file_if_exists(file_path(workspace_dir, "IDENTITY.md"));
  if (!r || !*r || !text::is_valid_utf8(**r)) return std::nullopt;
  return parse_identity_text(**r);
}

Status write_identity_file(const std::string& workspace_dir, std::string_view name,
                           const std::optional<std::string>& emoji,
                           const std::optional<std::string>& description) {
  const std::string path = file_path(workspace_dir, "IDENTITY.md");
  std::lock_guard hold(fs::lock_for(path));
  if (auto w = fs::write_file_creating_dirs(path, identity_text(name, emoji, description)); !w) {
    return err("更新 IDENTITY.md 失败: " + w.error());
  }
  return {};
}

Status update_identity_file(const std::string& workspace_dir, std::string_view name,
                            const std::optional<std::string>& emoji,
                            const std::optional<std::string>& description) {
  const std::string path = file_path(workspace_dir, "IDENTITY.md");
  std::lock_guard hold(fs::lock_for(path));
  auto old = fs::read_file_if_exists(path);
  // A file that cannot be read may hold anything: it is not replaced.
  if (!old) return err("更新 IDENTITY.md 失败: " + old.error());
  const std::string next =
      *old ? edit_identity_text(**old, name, emoji, description) : identity_text(name, emoji, description);
  if (auto w = fs::write_file_creating_dirs(path, next); !w) return err("更新 IDENTITY.md 失败: " + w.error());
  return {};
}

Status create_workspace_files(const std::string& workspace_dir, std::string_view name,
                              const std::optional<std::string>& emoji) {
  // An empty folder text would put the files at the root of the file system.
  if (workspace_dir.empty()) return err("创建工作区目录失败: 工作区目录为空");
  // Only "nothing there" is a folder to make. A path whose state cannot be
  // read (a loop of links, a name too long) is not taken for one that is
  // there: the agent would be stored with no folder and no files.
  if (auto there = fs::entry_exists(workspace_dir); !there) {
    return err("创建工作区目录失败: " + there.error());
  } else if (!*there) {
    if (auto made = gateway::create_gateway_dirs(workspace_dir); !made) return err("创建工作区目录失败: " + made.error());
  } else if (!fs::is_dir_stat(workspace_dir)) {
    return err("创建工作区目录失败: " + fs::os_error_text(ENOTDIR));
  }
  for (auto file : WORKSPACE_FILE_NAMES) {
    const std::string path = file_path(workspace_dir, file);
    std::lock_guard hold(fs::lock_for(path));
    auto there = fs::entry_exists(path);
    if (!there) return err("创建 " + std::string(file) + " 失败: " + there.error());
    if (*there) continue;
    if (auto w = fs::write_file_creating_dirs(path, workspace_template(file, name, emoji)); !w) {
      return err("创建 " + std::string(file) + " 失败: " + w.error());
    }
  }
  return {};
}

json::Ordered list_workspace_files(const std::string& workspace_dir, std::string_view shown_dir,
                                   void (*warn)(std::string_view file, std::string_view error)) {
  json::Ordered files = json::Ordered::array();
  for (auto file : WORKSPACE_FILE_NAMES) {
    json::Ordered e = json::Ordered::object();
    e["filename"] = file;
    std::string content;
    bool exists = false;
    auto r = fs::read_file_if_exists(file_path(workspace_dir, file));
    if (!r) {
      warn(file, r.error());
    } else if (*r) {
      if (text::is_valid_utf8(**r)) {
        content = std::move(**r);
        exists = true;
      } else {
        warn(file, "stream did not contain valid UTF-8");
      }
    }
    e["content"] = std::move(content);
    e["exists"] = exists;
    files.push_back(std::move(e));
  }
  json::Ordered out = json::Ordered::object();
  out["workspace_dir"] = shown_dir;
  out["files"] = std::move(files);
  return out;
}

Status save_workspace_file(const std::string& workspace_dir, std::string_view filename,
                           std::string_view content) {
  const std::string path = file_path(workspace_dir, filename);
  std::lock_guard hold(fs::lock_for(path));
  if (auto w = fs::write_file_creating_dirs(path, content); !w) return err("写入文件失败: " + w.error());
  return {};
}

}  // namespace marlune::agents
