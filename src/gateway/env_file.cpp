#include "gateway/env_file.hpp"

#include <cctype>
#include <optional>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "gateway/paths.hpp"

namespace marlune::gateway {
namespace {

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// ---------------------------------------------------------------------------
// Env file

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string env_prefix(const std::string& key) { return "export " + key + "="; }

std::string strip_outer(std::string_view v, char q) {
  while (!v.empty() && v.front() == q) v.remove_prefix(1);
  while (!v.empty() && v.back() == q) v.remove_suffix(1);
  return std::string(v);
}

// The name and value a line sets, as the gateway's environment is built:
// "export " is optional, "#" lines are comments, name and value are trimmed.
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view raw) {
  std::string line = text::trim(raw);
  if (line.empty() || line[0] == '#') return std::nullopt;
  std::string_view rest = line;
  if (rest.substr(0, 7) == "export ") rest.remove_prefix(7);
  auto eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string name = text::trim(rest.substr(0, eq));
  // An empty name cannot be put into an environment.
  if (name.empty()) return std::nullopt;
  return std::make_pair(std::move(name), unquote_env_value(text::trim(rest.substr(eq + 1))));
}

// The read-modify-write under the file's lock; `edit` says whether anything
// changed, and only then is the file written.
Status edit_env_lines(const std::string& path, const std::function<Result<bool>(std::vector<std::string>& lines)>& edit) {
  auto lock = fs::lock_file(path);
  if (!lock) return std::move(lock).take_err();
  auto raw = fs::read_file_if_exists(path);
  if (!raw) return std::move(raw).take_err();
  std::string text = raw->value_or(std::string());
  if (!text::is_valid_utf8(text)) return err(kInvalidUtf8);
  // Lines are written back with bare line feeds. All carriage returns ending
  // a line go at once: taking only one would shorten an untouched line
  // "a\r\r" again on every save.
  std::vector<std::string> lines;
  for (std::string_view line : text::split_lines(text)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  auto changed = edit(lines);
  if (!changed) return std::move(changed).take_err();
  if (!*changed) return {};
  // The file is written without a final line feed; blank lines before that
  // end go too, all at once, so that saving again changes nothing.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return fs::write_secret_file(path, join_lines(lines));
}

}  // namespace

// ---------------------------------------------------------------------------
// Env file

bool is_env_key(const std::string& key) {
  if (key.empty()) return false;
  const auto ok = [](unsigned char c, bool first) {
    return c == '_' || (c < 0x80 && std::isalpha(c)) || (!first && c < 0x80 && std::isdigit(c));
  };
  if (!ok(key[0], true)) return false;
  for (size_t i = 1; i < key.size(); ++i) {
    if (!ok(key[i], false)) return false;
  }
  return true;
}

std::optional<std::string> env_value_problem(const std::string& value) {
  if (value.find_first_of("\"\\$`\n\r") != std::string::npos)
    return "环境变量值无效: 不能包含双引号、反斜杠、$、反引号或换行";
  if (value.find('\0') != std::string::npos) return "环境变量值无效: 不能包含空字符 (NUL)";
  if (!text::is_valid_utf8(value)) return "环境变量值无效: 不是有效的 UTF-8 文本";
  // Reading strips every single quote at both ends, so such a value would
  // come back shorter than it was saved.
  if (!value.empty() && (value.front() == '\'' || value.back() == '\''))
    return "环境变量值无效: 不能以单引号开头或结尾";
  return std::nullopt;
}

bool is_env_value(const std::string& value) { return !env_value_problem(value); }

std::optional<std::string> env_entry_problem(const std::string& key, const std::string& value) {
  if (!is_env_key(key)) return "环境变量名无效: 只能包含字母、数字和下划线，且不能以数字开头";
  return env_value_problem(value);
}

std::string unquote_env_value(std::string_view value) { return strip_outer(strip_outer(value, '"'), '\''); }

bool env_line_sets(std::string_view line, const std::string& key) {
  auto set = parse_env_line(line);
  return set && set->first == key;
}

std::optional<std::string> lookup_env_text(const std::string& text, const std::string& key) {
  // The last line that sets the name wins, as in the gateway's environment.
  std::optional<std::string> value;
  for (std::string_view line : text::split_lines(text)) {
    auto set = parse_env_line(line);
    if (set && set->first == key) value = std::move(set->second);
  }
  return value;
}

std::map<std::string, std::string> parse_env_file(std::string_view content) {
  std::map<std::string, std::string> out;
  for (std::string_view raw : text::split_lines(content)) {
    if (auto set = parse_env_line(raw)) out[std::move(set->first)] = std::move(set->second);
  }
  return out;
}

std::map<std::string, std::string> load_gateway_env_file() {
  auto text = fs::read_file_if_exists(get_env_file_path());
  if (!text || !*text) return {};
  if (!text::is_valid_utf8(**text)) return {};
  return parse_env_file(**text);
}

std::optional<std::string> get_env_file_value(const std::string& path, const std::string& key) {
  auto raw = fs::read_file_if_exists(path);
  if (!raw || !raw->has_value() || !text::is_valid_utf8(**raw)) return std::nullopt;
  return lookup_env_text(**raw, key);
}

Status edit_env_file(const std::string& path, const std::function<Status(std::vector<std::string>& lines)>& edit) {
  return edit_env_lines(path, [&](std::vector<std::string>& lines) -> Result<bool> {
    if (auto s = edit(lines); !s) return std::move(s).take_err();
    return true;
  });
}

Status set_env_file_value(const std::string& path, const std::string& key, const std::string& value) {
  if (auto problem = env_entry_problem(key, value)) return err(*problem);
  return edit_env_file(path, [&](std::vector<std::string>& lines) -> Status {
    const std::string line = env_prefix(key) + "\"" + value + "\"";
    // The gateway takes the last line for a name: every line that sets the
    // name gets the new value, so a line left with an old value can never
    // be the one that counts.
    bool found = false;
    for (auto& l : lines) {
      if (env_line_sets(l, key)) {
        l = line;
        found = true;
      }
    }
    if (!found) lines.push_back(line);
    return {};
  });
}

Status remove_env_file_value(const std::string& path, const std::string& key) {
  return edit_env_lines(path, [&](std::vector<std::string>& lines) -> Result<bool> {
    const size_t before = lines.size();
    std::erase_if(lines, [&](const std::string& l) { return env_line_sets(l, key); });
    return lines.size() != before;
  });
}

Result<std::optional<std::string>> get_env_file_value(const std::string& key) {
  auto raw = fs::read_file_if_exists(get_env_file_path());
  if (!raw) return std::move(raw).take_err();
  if (!raw->has_value()) return std::optional<std::string>();
  if (!text::is_valid_utf8(**raw)) return err(kInvalidUtf8);
  return lookup_env_text(**raw, key);
}

Status set_env_file_value(const std::string& key, const std::string& value) {
  return set_env_file_value(get_env_file_path(), key, value);
}


process::EnvOverrides gateway_env_overrides(const std::map<std::string, std::string>& env_file,
                                          const std::string& path, const std::string& token) {
  process::EnvOverrides o(env_file.begin(), env_file.end());
  o.emplace_back("PATH", path);
  o.emplace_back("BRIMHOLD_GATEWAY_TOKEN", token);
  return o;
}

}  // namespace marlune::gateway
