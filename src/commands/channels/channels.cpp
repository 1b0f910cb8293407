#include "commands/channels/channels.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>

#include "gateway/env_file.hpp"
#include "gateway/paths.hpp"
#include "gateway/store.hpp"
#include "core/fs.hpp"
#include "core/text_file.hpp"
#include "core/log.hpp"
#include "core/npm_name.hpp"
#include "gateway/cli.hpp"
#include "core/text.hpp"

namespace marlune::channels {

namespace {

constexpr std::string_view kLog = "marlune::commands::config";

constexpr std::string_view kTestFields[] = {"userId", "testChatId", "testChannelId"};

// Full Unicode case mapping (ß becomes SS), as the env key rule asks.
std::string utf8_upper(std::string_view s) {
  gchar* up = g_utf8_strup(s.data(), static_cast<gssize>(s.size()));
  std::string out(up);
  g_free(up);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }


std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

// ---------------------------------------------------------------------------
// Channel settings

const std::vector<ChannelType>& channel_types() {
  static const std::vector<ChannelType> table = {
      {"telegram", "userId"}, {"discord", "testChannelId"}, {"slack", "testChannelId"},
      {"feishu", "testChatId"}, {"whatsapp", ""},           {"imessage", ""},
      {"wecom", "userId"},      {"qq", "userId"},           {"dingtalk", ""},
  };
  return table;
}

bool is_test_target_field(std::string_view field) {
  for (auto f : kTestFields) {
    if (f == field) return true;
  }
  return false;
}

std::string env_key(std::string_view channel_id, std::string_view field) {
  return fmt::format("BRIMHOLD_{}_{}", utf8_upper(channel_id), utf8_upper(field));
}

bool is_valid_channel_type(std::string_view channel_type) {
  if (channel_type.empty() || channel_type.front() == '-') return false;
  for (char c : channel_type) {
    bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

json::Ordered channel_config_json(const ChannelConfig& c) { return rec::encode(c); }

std::vector<ChannelConfig> build_channel_list(const json::Value& doc, const EnvLookup& env) {
  const json::Value* channels = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("channels");
    if (it != doc.end()) channels = &*it;
  }
  std::vector<ChannelConfig> out;
  for (const auto& row : channel_types()) {
    ChannelConfig c;
    c.id = std::string(row.id);
    c.channel_type = std::string(row.id);
    bool stored_enabled = false;
    if (channels && channels->is_object()) {
      auto entry = channels->find(c.id);
      if (entry != channels->end() && entry->is_object()) {
        for (const auto& [k, v] : entry->items()) {
          if (k == "enabled") {
            stored_enabled = v.is_boolean() && v.get<bool>();
          } else {
            c.config[k] = v;
          }
        }
      }
    }
    if (!row.test_field.empty()) {
      if (auto value = env(env_key(row.id, row.test_field))) c.config[std::string(row.test_field)] = *value;
    }
    c.enabled = !c.config.empty() || stored_enabled;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<EnvChange>> apply_save_channel(json::Value& doc, const ChannelConfig& c) {
  auto channels = gateway::ensure_object_path(doc, "/channels");
  if (!channels) return std::move(channels).take_err();
  // A missing plug-in section is created whole; parts of an existing one that
  // are already there are left as they are.
  if (!doc.contains("plugins")) {
    doc["plugins"] = json::Value{{"allow", json::Value::array()}, {"entries", json::Value::object()}};
  }
  auto plugins = gateway::ensure_object_path(doc, "/plugins");
  if (!plugins) return std::move(plugins).take_err();
  if (!(*plugins)->contains("allow")) (**plugins)["allow"] = json::Value::array();
  auto entries = gateway::ensure_object_path(doc, "/plugins/entries");
  if (!entries) return std::move(entries).take_err();

  // Both entries are edited in place; one that is not an object has nothing
  // to edit, and rebuilding it would lose what it holds.
  const auto editable = [&](const json::Value& section, const char* where) -> Status {
    auto it = section.find(c.id);
    if (it == section.end() || it->is_null() || it->is_object()) return {};
    return err(fmt::format("渠道配置无法保存: {}.{} 不是对象，请先在 brimhold.json 中修正", where, c.id));
  };
  if (auto s = editable(**channels, "channels"); !s) return std::move(s).take_err();
  if (auto s = editable(**entries, "plugins.entries"); !s) return std::move(s).take_err();

  std::vector<EnvChange> env_changes;
  json::Value& stored = (**channels)[c.id];
  if (stored.is_null()) stored = json::Value::object();
  // Whatever the page sent as `enabled`, saving switches the channel on; a
  // setting named `enabled` may still say otherwise.
  stored["enabled"] = true;
  for (const auto& [k, v] : c.config) {
    if (is_test_target_field(k)) {
      if (v.is_string()) {
        env_changes.push_back({k, env_key(c.id, k), v.get<std::string>()});
      } else if (v.is_null()) {
        env_changes.push_back({k, env_key(c.id, k), std::nullopt});
        // The listing shows a target kept in the entry too (an older save, a
        // hand edit); cleared, it must not come back from there.
        stored.erase(k);
      }
      continue;
    }
    if (v.is_null()) {
      // A field the user emptied; the switch itself stays on.
      if (k != "enabled") stored.erase(k);
      continue;
    }
    stored[k] = v;
  }

  json::Value& allow = (**plugins)["allow"];
  if (allow.is_array()) {
    bool present = false;
    for (const auto& e : allow) {
      if (e.is_string() && e.get_ref<const std::string&>() == c.id) present = true;
    }
    if (!present) allow.push_back(c.id);
  }
  json::Value& plugin = (**entries)[c.id];
  if (plugin.is_null()) plugin = json::Value::object();
  plugin["enabled"] = true;
  return env_changes;
}

void apply_clear_channel(json::Value& doc, const std::string& channel_id) {
  if (!doc.is_object()) return;
  if (auto ch = doc.find("channels"); ch != doc.end() && ch->is_object()) {
    ch->erase(channel_id);
    log::info(kLog, "[清空渠道配置] 已从 channels 中删除: {}", channel_id);
  }
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return;
  if (auto allow = plugins->find("allow"); allow != plugins->end() && allow->is_array()) {
    json::Value kept = json::Value::array();
    for (auto& e : *allow) {
      if (e.is_string() && e.get_ref<const std::string&>() == channel_id) continue;
      kept.push_back(std::move(e));
    }
    *allow = std::move(kept);
    log::info(kLog, "[清空渠道配置] 已从 plugins.allow 中删除: {}", channel_id);
  }
  if (auto entries = plugins->find("entries"); entries != plugins->end() && entries->is_object()) {
    entries->erase(channel_id);
    log::info(kLog, "[清空渠道配置] 已从 plugins.entries 中删除: {}", channel_id);
  }
}

std::string remove_env_lines(std::string_view text, const std::vector<std::string>& keys) {
  std::string out;
  bool first = true;
  for (std::string_view line : text::split_lines(text)) {
    bool drop = false;
    for (const auto& k : keys) {
      if (gateway::env_line_sets(line, k)) drop = true;
    }
    if (drop) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Channel plug-ins

PluginIdentity plugin_identity(std::string_view package) {
  if (package.find("wecom") != std::string_view::npos) return {"wecom", "企业微信"};
  if (package.find("qqbot") != std::string_view::npos) return {"qqbot", "QQ"};
  return {"feishu", "飞书"};
}

json::Ordered plugin_status_json(const ChannelPluginStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["installed"] = s.installed;
  o["version"] = s.version ? json::Ordered(*s.version) : json::Ordered(nullptr);
  o["plugin_name"] = s.plugin_name ? json::Ordered(*s.plugin_name) : json::Ordered(nullptr);
  return o;
}

namespace {

// The first line of the plug-in list that names the plug-in, as listed.
std::optional<std::string_view> plugin_line(std::string_view output, std::string_view plugin_id) {
  for (std::string_view line : text::split_lines(output)) {
    if (text::lower_utf8(line).find(plugin_id) != std::string::npos) return line;
  }
  return std::nullopt;
}

}  // namespace

ChannelPluginStatus parse_plugin_list(std::string_view output, std::string_view plugin_id) {
  if (auto found = plugin_line(output, plugin_id)) {
    const std::string_view line = *found;
    ChannelPluginStatus s;
    s.installed = true;
    s.plugin_name = text::trim(line);
    if (size_t at = line.rfind('@'); at != std::string_view::npos) {
      // The text after the last "@"; for a scoped name shown without a
      // version that is the scope and package, which the page shows as is.
      s.version = text::trim(line.substr(at + 1));
    } else {
      for (std::string_view word : split_words(line)) {
        if (is_digit(word.front())) {
          s.version = std::string(word);
          break;
        }
      }
    }
    return s;
  }
  return {};
}

ChannelPluginStatus check_channel_plugin(const std::optional<std::string>& package) {
  const std::string name = package.value_or(std::string(kDefaultPluginPackage));
  const PluginIdentity who = plugin_identity(name);
  log::info(kLog, "[插件检查] 检查 {} 插件安装状态...", who.id);
  auto listed = gateway::run_gateway_cli({"plugins", "list"});
  if (!listed) {
    log::warn(kLog, "[插件检查] 检查插件列表失败: {}", listed.error());
    return {};
  }
  log::debug(kLog, "[插件检查] plugins list 输出: {}", *listed);
  ChannelPluginStatus s = parse_plugin_list(*listed, who.id);
  if (!s.installed) {
    log::info(kLog, "[插件检查] ✗ {} 插件未安装", who.id);
  } else {
    // The line as the tool listed it; the record carries it trimmed.
    log::info(kLog, "[插件检查] ✓ {} 插件已安装: {}", who.id, plugin_line(*listed, who.id).value_or(""));
  }
  return s;
}

// ---------------------------------------------------------------------------
// Commands

command::Reply get_channels_config(const command::Args&) {
  log::info(kLog, "[渠道配置] 获取渠道配置列表...");
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  log::debug(kLog, "[渠道配置] 环境文件路径: {}", gateway::get_env_file_path());
  auto list = build_channel_list(*doc, [](const std::string& key) -> std::optional<std::string> {
    auto v = gateway::get_env_file_value(key);
    if (!v) return std::nullopt;  // an unreadable env file holds no key
    return *v;
  });
  log::info(kLog, "[渠道配置] ✓ 返回 {} 个渠道配置", list.size());
  json::Ordered out = json::Ordered::array();
  for (const auto& c : list) {
    log::debug(kLog, "[渠道配置] - {}: enabled={}", c.id, c.enabled);
    out.push_back(channel_config_json(c));
  }
  return command::answer_json(out);
}

command::Reply save_channel_config(const command::Args& args) {
  auto channel = args.get<ChannelConfig>("channel");
  if (!channel) return std::move(channel).take_err();
  const ChannelConfig& c = *channel;
  log::info(kLog, "[保存渠道配置] 保存渠道配置: {} ({})", c.id, c.channel_type);
  // A test target the env file cannot hold as typed fails the save before
  // anything is written, so the page never calls a value saved that is not.
  for (const auto& [field, value] : c.config) {
    if (!is_test_target_field(field) || !value.is_string()) continue;
    if (auto problem = gateway::env_value_problem(value.get<std::string>())) {
      log::warn(kLog, "[保存渠道配置] ✗ 字段 {} 无法保存: {}", field, *problem);
      return err(fmt::format("字段 {} 无法保存: {}", field, *problem));
    }
  }

  // Test targets that did not reach the env file, one line each for the answer.
  std::vector<std::string> unwritten;
  std::vector<EnvChange> env_changes;
  const std::string env_path = gateway::get_env_file_path();
  // The env file changes only once the document is written: a save that
  // fails changes nothing.
  Status saved = gateway::edit_gateway_config_then(
      [&](json::Value& doc) -> Status {
        log::debug(kLog, "[保存渠道配置] 环境文件路径: {}", env_path);
        auto changes = apply_save_channel(doc, c);
        if (!changes) return std::move(changes).take_err();
        env_changes = std::move(*changes);
        log::info(kLog, "[保存渠道配置] 写入配置文件...");
        return {};
      },
      [&] {
        // The channel works without its test target, so an env line that
        // cannot be written (a channel id that is no part of a variable
        // name, a file that cannot be read) does not fail the save; the
        // answer names it.
        for (const auto& change : env_changes) {
          Status done;
          if (!gateway::is_env_key(change.key)) {
            done = err(*gateway::env_entry_problem(change.key, change.value.value_or(std::string())));
          } else if (change.value) {
            done = gateway::set_env_file_value(env_path, change.key, *change.value);
          } else {
            done = gateway::remove_env_file_value(env_path, change.key);
          }
          if (!done) {
            log::warn(kLog, "[保存渠道配置] 测试目标 {} 未写入环境文件: {}", change.key, done.error());
            unwritten.push_back(fmt::format("字段 {} 未写入环境文件 ({}): {}", change.field, change.key, done.error()));
          }
        }
      });
  if (!saved) {
    log::error(kLog, "[保存渠道配置] ✗ 保存失败: {}", saved.error());
    return std::move(saved).take_err();
  }
  log::info(kLog, "[保存渠道配置] ✓ {} 配置保存成功", c.channel_type);
  std::string answer = fmt::format("{} 配置已保存", c.channel_type);
  for (const auto& line : unwritten) answer += "\n" + line;
  return command::answer_text(answer);
}

namespace {

// Drops the channel's test targets from the env file. A file that exists but
// cannot be read (or is not text) is left exactly as it is: rewriting it from
// an empty reading would wipe every other variable in it.
void clear_env_targets(const std::string& channel_id) {
  const std::string path = gateway::get_env_file_path();
  const std::string upper = utf8_upper(channel_id);
  std::vector<std::string> keys = {fmt::format("BRIMHOLD_{}_USERID", upper),
                                   fmt::format("BRIMHOLD_{}_TESTCHATID", upper),
                                   fmt::format("BRIMHOLD_{}_TESTCHANNELID", upper)};
  auto hold = fs::lock_file(path);
  if (!hold) {
    log::warn(kLog, "[清空渠道配置] 环境文件无法锁定，保持不变: {}", hold.error());
    return;
  }
  auto read = fs::read_text_file_if_exists(path);
  if (!read && read.error() == fs::kNotUtf8) {
    log::warn(kLog, "[清空渠道配置] 环境文件不是有效的 UTF-8 文本，保持不变");
    return;
  }
  if (!read) {
    log::warn(kLog, "[清空渠道配置] 环境文件无法读取，保持不变: {}", read.error());
    return;
  }
  const std::string current = read->value_or(std::string());
  Status written = fs::write_secret_file(path, remove_env_lines(current, keys));
  if (!written) log::warn(kLog, "[清空渠道配置] 环境文件写入失败: {}", written.error());
}

}  // namespace

command::Reply clear_channel_config(const command::Args& args) {
  auto id = args.get<std::string>("channelId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[清空渠道配置] 清空渠道配置: {}", *id);
  // As for a save, the env file changes only once the document is written.
  Status saved = gateway::edit_gateway_config_then(
      [&](json::Value& doc) -> Status {
        apply_clear_channel(doc, *id);
        return {};
      },
      [&] { clear_env_targets(*id); });
  if (!saved) {
    log::error(kLog, "[清空渠道配置] ✗ 清空失败: {}", saved.error());
    return std::move(saved).take_err();
  }
  log::info(kLog, "[清空渠道配置] ✓ {} 配置已清空", *id);
  return command::answer_text(fmt::format("{} 配置已清空", *id));
}

command::Reply check_feishu_plugin(const command::Args& args) {
  auto package = args.get_opt<std::string>("pluginName");
  if (!package) return std::move(package).take_err();
  return command::answer_json(plugin_status_json(check_channel_plugin(*package)));
}

command::Reply install_feishu_plugin(const command::Args& args) {
  auto package_arg = args.get_opt<std::string>("pluginName");
  if (!package_arg) return std::move(package_arg).take_err();
  const std::string package = package_arg->value_or(std::string(kDefaultPluginPackage));
  // The name becomes an argument of the gateway's tool, which hands it to npm:
  // only a plain registry name may get that far.
  if (!is_valid_npm_package_name(package)) {
    log::warn(kLog, "[插件安装] ✗ 插件包名无效，已拒绝");
    return err(fmt::format("插件包名无效: {}（只接受 npm 包名，如 @scope/name 或 name@1.0.0）", package));
  }
  const PluginIdentity who = plugin_identity(package);
  log::info(kLog, "[插件安装] 开始安装 {} 插件...", who.display_name);

  ChannelPluginStatus before = check_channel_plugin(package);
  if (before.installed) {
    log::info(kLog, "[插件安装] {} 插件已安装，跳过", who.display_name);
    return command::answer_text(fmt::format("{} 插件已安装: {}", who.display_name, before.version.value_or("")));
  }

  log::info(kLog, "[插件安装] 执行 brimhold plugins install {}", package);
  auto installed = gateway::run_gateway_cli({"plugins", "install", package});
  if (!installed) {
    log::error(kLog, "[插件安装] ✗ 安装失败: {}", installed.error());
    return err(fmt::format("安装 {} 插件失败: {}\n\n请手动执行: brimhold plugins install {}", who.display_name,
                           installed.error(), package));
  }
  log::info(kLog, "[插件安装] 安装输出: {}", *installed);

  ChannelPluginStatus after = check_channel_plugin(package);
  if (after.installed) {
    log::info(kLog, "[插件安装] ✓ {} 插件安装成功", who.display_name);
    return command::answer_text(fmt::format("{} 插件安装成功: {}", who.display_name, after.version.value_or("")));
  }
  log::warn(kLog, "[插件安装] 安装命令执行成功但插件未找到");
  return err("安装命令执行成功但插件未找到，请检查 brimhold 版本");
}

}  // namespace marlune::channels
