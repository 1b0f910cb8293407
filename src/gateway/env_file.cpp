#include "gateway/env_file.hpp"

#include <cctype>
#include <mutex>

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

std::optional<std::string> lookup_env_text(const std::string& text, const std::string& key) {
  const std::string prefix = env_prefix(key);
  for (std::string_view line : text::split_lines(text)) {
    std::string t = text::trim(line);
    if (t.rfind(prefix, 0) != 0) continue;
    std::string_view v = t;
    while (v.substr(0, prefix.size()) == prefix) v.remove_prefix(prefix.size());
    for (char q : {'"', '\''}) {
      while (!v.empty() && v.front() == q) v.remove_prefix(1);
      while (!v.empty() && v.back() == q) v.remove_suffix(1);
    }
    return std::string(v);
  }
  return std::nullopt;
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

bool is_env_value(const std::string& value) { return value.find_first_of("\"\\$`\n\r") == std::string::npos; }

std::optional<std::string> get_env_file_value(const std::string& path, const std::string& key) {
  auto raw = fs::read_file_if_exists(path);
  if (!raw || !raw->has_value() || !text::is_valid_utf8(**raw)) return std::nullopt;
  return lookup_env_text(**raw, key);
}

Status edit_env_file(const std::string& path, const std::function<Status(std::vector<std::string>& lines)>& edit) {
  std::lock_guard lock(fs::lock_for(path));
  auto raw = fs::read_file_if_exists(path);
  if (!raw) return std::move(raw).take_err();
  std::string text = raw->value_or(std::string());
  if (!text::is_valid_utf8(text)) return err(kInvalidUtf8);
  const auto views = text::split_lines(text);
  std::vector<std::string> lines(views.begin(), views.end());
  if (auto s = edit(lines); !s) return s;
  return fs::write_secret_file(path, join_lines(lines));
}

Status set_env_file_value(const std::string& path, const std::string& key, const std::string& value) {
  if (!is_env_key(key)) return err("环境变量名无效: 只能包含字母、数字和下划线，且不能以数字开头");
  if (!is_env_value(value)) return err("环境变量值无效: 不能包含双引号、反斜杠、$、反引号或换行");
  return edit_env_file(path, [&](std::vector<std::string>& lines) -> Status {
    const std::string prefix = env_prefix(key);
    std::string line = prefix + "\"" + value + "\"";
    for (auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) {
        l = std::move(line);
        return {};
      }
    }
    lines.push_back(std::move(line));
    return {};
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


}  // namespace marlune::gateway
