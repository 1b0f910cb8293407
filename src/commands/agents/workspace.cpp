#include "commands/agents/workspace.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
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
    std::string line = text::trim(text.substr(start, nl - start));
    start = nl + 1;
    size_t dashes = 0;
    while (dashes < line.size() && line[dashes] == '-') ++dashes;
    line = text::trim(std::string_view(line).substr(dashes));
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key;
    for (char c : std::string_view(line).substr(0, colon)) {
      if (c != '*' && c != '_') key += c;
    }
    key = text::lower_utf8(text::trim(key));
    std::string value = text::trim(strip_stars(std::string_view(line).substr(colon + 1)));
    if (value.empty()) continue;
    if (key == "name") f.name = std::move(value);
    else if (key == "emoji") f.emoji = std::move(value);
    else if (key == "description") f.description = std::move(value);
    else if (key == "avatar") f.avatar = std::move(value);
    if (nl == text.size()) break;
  }
  if (!f.name && !f.emoji && !f.description) return std::nullopt;
  return f;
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

Status create_workspace_files(const std::string& workspace_dir, std::string_view name,
                              const std::optional<std::string>& emoji) {
  // An empty folder text would put the files at the root of the file system.
  if (workspace_dir.empty()) return err("创建工作区目录失败: 工作区目录为空");
  if (!fs::exists_stat(workspace_dir)) {
    if (auto made = gateway::create_gateway_dirs(workspace_dir); !made) return err("创建工作区目录失败: " + made.error());
  }
  for (auto file : WORKSPACE_FILE_NAMES) {
    const std::string path = file_path(workspace_dir, file);
    std::lock_guard hold(fs::lock_for(path));
    if (fs::exists_stat(path)) continue;
    if (auto w = fs::write_file_creating_dirs(path, workspace_template(file, name, emoji)); !w) {
      return err("创建 " + std::string(file) + " 失败: " + w.error());
    }
  }
  return {};
}

json::Ordered list_workspace_files(const std::string& workspace_dir,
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
  out["workspace_dir"] = workspace_dir;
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
