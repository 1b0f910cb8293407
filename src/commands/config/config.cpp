/*
 * Serves the configuration commands: each pulls its arguments, passes any read, write or argument
 * error back unchanged through take_err, and answers text, null or JSON. The whole document goes
 * through read_gateway_config and write_gateway_config, while save_gateway_config changes it
 * through edit_gateway_config so a bad port leaves the file untouched. The dashboard and socket
 * addresses are built on the loopback host with the port from gateway_port_of. Token commands call
 * get_or_create_gateway_token, which may write a new token first. get_agents turns the document
 * into a list with a built-in entry ahead of the configured ones.
 */
#include "commands/config/config.hpp"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/mask.hpp"
#include "gateway/address.hpp"
#include "gateway/env_file.hpp"
#include "gateway/paths.hpp"
#include "gateway/store.hpp"

namespace marlune::config {
using namespace gateway;
namespace {

constexpr std::string_view kLog = "marlune::commands::config";

// ---------------------------------------------------------------------------
// Gateway address and token

std::string percent_encode(std::string_view s) {
  // Keeps the unreserved characters of RFC 3986 and writes every other byte as '%' and two
  // upper-case hex digits, high nibble first. For example, a space (0x20) becomes "%20" and '/'
  // becomes "%2F". Bytes are read as unsigned, so each byte of a multi-byte UTF-8 character is
  // encoded on its own.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The port named at the end of an address the page sends: nullopt when the
// part after the last ":" is not a plain decimal number (left alone); an
// error for a number outside the range of TCP ports.
Result<std::optional<int>> port_of_url(const std::string& url) {
  const size_t colon = url.rfind(':');
  std::string_view tail = colon == std::string::npos ? std::string_view(url) : std::string_view(url).substr(colon + 1);
  std::string_view digits = tail;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::optional<int>();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::optional<int>();
  }
  // The value is 64-bit and parsed with from_chars, so a very long digit run fails with
  // out-of-range instead of wrapping. It is reported as an invalid port with the tail as sent,
  // including any leading '+'.
  uint64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || value < 1 || value > 65535) {
    return err("保存 Gateway 配置失败: 端口 " + std::string(tail) + " 无效，端口必须在 1 到 65535 之间");
  }
  return std::optional<int>(static_cast<int>(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// Commands

command::Reply get_config(const command::Args&) {
  log::info(kLog, "[获取配置] 读取 brimhold.json 配置...");
  auto doc = read_gateway_config();
  if (!doc) {
    log::error(kLog, "[获取配置] ✗ 配置读取失败: {}", doc.error());
    return std::move(doc).take_err();
  }
  log::info(kLog, "[获取配置] ✓ 配置读取成功");
  return command::answer_json(*doc);
}

command::Reply save_config(const command::Args& args) {
  // The argument replaces the whole document; nothing is merged with what is stored.
  auto config = args.get<json::Value>("config");
  if (!config) return std::move(config).take_err();
  log::info(kLog, "[保存配置] 保存 brimhold.json 配置...");
  // The debug line says what changed, by top-level key name, never a value:
  // the document holds secrets under names no mask knows (headers, cookies,
  // addresses with a password or a signature in them).
  std::optional<json::Value> before;
  // The earlier document is read only when debug output is on. A failed read counts as null, so
  // the changed-key line is still written.
  if (log::enabled(log::Level::Debug, kLog)) {
    auto stored = read_gateway_config();
    before = stored ? std::move(*stored) : json::Value(nullptr);
  }
  if (auto s = write_gateway_config(*config); !s) {
    log::error(kLog, "[保存配置] ✗ 配置保存失败: {}", s.error());
    return std::move(s).take_err();
  }
  if (before) {
    std::error_code ec;
    // The size is taken after the write; if it cannot be read, "?" is logged instead.
    const auto size = std::filesystem::file_size(get_config_file_path(), ec);
    log::debug(kLog, "[保存配置] 写入 {} 字节, 变更的顶层键: {}", ec ? std::string("?") : std::to_string(size),
               mask::changed_key_names(*before, *config));
  }
  log::info(kLog, "[保存配置] ✓ 配置保存成功");
  return command::answer_text("配置已保存");
}

command::Reply get_env_value(const command::Args& args) {
  auto key = args.get<std::string>("key");
  if (!key) return std::move(key).take_err();
  log::info(kLog, "[获取环境变量] 读取环境变量: {}", *key);
  // The path form returns nothing both for a missing key and for an unreadable file, and both
  // answer null.
  auto value = get_env_file_value(get_env_file_path(), *key);
  if (!value) {
    log::debug(kLog, "[获取环境变量] {} 不存在", *key);
    return command::answer_null();
  }
  // The value itself is never logged; only a fixed mask is printed beside the key.
  log::debug(kLog, "[获取环境变量] {}={} (已脱敏)", *key, "***");
  return command::answer_text(*value);
}

command::Reply save_env_value(const command::Args& args) {
  auto key = args.get<std::string>("key");
  if (!key) return std::move(key).take_err();
  auto value = args.get<std::string>("value");
  if (!value) return std::move(value).take_err();
  log::info(kLog, "[保存环境变量] 保存环境变量: {}", *key);
  const std::string path = get_env_file_path();
  log::debug(kLog, "[保存环境变量] 环境文件路径: {}", path);
  // Bad keys or values are refused before any write, and the refusal text comes back with a
  // prefix.
  if (auto s = set_env_file_value(path, *key, *value); !s) {
    log::error(kLog, "[保存环境变量] ✗ 保存失败: {}", s.error());
    return err("保存环境变量失败: " + s.error());
  }
  log::info(kLog, "[保存环境变量] ✓ 环境变量 {} 保存成功", *key);
  return command::answer_text("环境变量已保存");
}

command::Reply get_or_create_gateway_token(const command::Args&) {
  // This command answers the full token, while init_gateway_token below answers only its masked
  // form.
  auto token = gateway::get_or_create_gateway_token();
  if (!token) return std::move(token).take_err();
  return command::answer_text(*token);
}

command::Reply init_gateway_token(const command::Args&) {
  log::info(kLog, "[Gateway Token] 初始化 Gateway Token...");
  auto token = gateway::get_or_create_gateway_token();
  if (!token) return std::move(token).take_err();
  return command::answer_text(mask::mask_secret(*token));
}

command::Reply get_dashboard_url(const command::Args&) {
  log::info(kLog, "[Dashboard URL] 获取 Dashboard URL...");
  auto token = gateway::get_or_create_gateway_token();
  if (!token) return std::move(token).take_err();
  // The dashboard is served by the gateway itself, so it is on the port the
  // gateway is configured with. Read after the token: creating one stores the
  // default port.
  auto doc = read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  const std::string base = fmt::format("http://{}:{}?token=", kLoopbackHost, gateway_port_of(*doc));
  log::info(kLog, "[Dashboard URL] ✓ URL: {}...", mask::loggable_url(base + percent_encode(*token)));
  return command::answer_text(base + percent_encode(*token));
}

command::Reply get_gateway_config(const command::Args&) {
  log::info(kLog, "[Gateway配置] 获取 Gateway 配置...");
  auto doc = read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  const std::string url = std::string("ws://") + kLoopbackHost + ":" + std::to_string(gateway_port_of(*doc));
  // The view is ordered, and all four keys are always present. Each is null unless the document
  // holds a string at its pointer.
  json::Ordered view = json::Ordered::object();
  view["url"] = url;
  view["token_masked"] = nullptr;
  view["token_full"] = nullptr;
  view["password"] = nullptr;
  std::string shown = "未设置";
  // Only a string token counts. Any other value leaves both token fields null and logs the not-set
  // text.
  if (const std::string* token = json::find_text_at_pointer(*doc, "/gateway/auth/token")) {
    shown = mask::mask_secret(*token);
    view["token_masked"] = shown;
    view["token_full"] = *token;
  }
  if (const std::string* password = json::find_text_at_pointer(*doc, "/gateway/auth/password")) view["password"] = *password;
  log::info(kLog, "[Gateway配置] ✓ URL: {}, Token: {}", url, shown);
  return command::answer_json(view);
}

command::Reply save_gateway_config(const command::Args& args) {
  // Each argument may be absent. The outer result fails only for a value of the wrong type.
  auto url = args.get_opt<std::string>("url");
  if (!url) return std::move(url).take_err();
  auto token = args.get_opt<std::string>("token");
  if (!token) return std::move(token).take_err();
  auto password = args.get_opt<std::string>("password");
  if (!password) return std::move(password).take_err();

  log::info(kLog, "[Gateway配置] 保存 Gateway 配置...");
  auto s = edit_gateway_config([&](json::Value& doc) -> Status {
    // Both objects are made before any reference is taken into the document. If a level holds
    // another kind of value, the edit fails and nothing is written.
    for (const char* p : {"/gateway/auth", "/gateway/remote"}) {
      if (auto made = ensure_object_path(doc, p); !made) return std::move(made).take_err();
    }
    json::Value& g = doc["gateway"];
    if (*url) {
      auto port = port_of_url(**url);
      if (!port) return std::move(port).take_err();
      // An address that does not end in a decimal port leaves the stored port as it is.
      if (*port) {
        g["port"] = **port;
        log::info(kLog, "[Gateway配置] 设置端口: {}", **port);
      }
    }
    // An empty token or password counts as not given and keeps the stored one. A token goes to
    // both auth and remote.
    if (*token && !(*token)->empty()) {
      g["auth"]["token"] = **token;
      g["remote"]["token"] = **token;
      log::info(kLog, "[Gateway配置] 设置 Token (auth + remote)");
    }
    if (*password && !(*password)->empty()) g["auth"]["password"] = **password;
    // These three settings are written on every save, whatever arguments were sent.
    g["auth"]["mode"] = "token";
    g["mode"] = "local";
    g["bind"] = "loopback";
    return {};
  });
  if (!s) return std::move(s).take_err();
  log::info(kLog, "[Gateway配置] ✓ 配置已保存");
  return command::answer_text("Gateway 配置已保存");
}

command::Reply get_agents(const command::Args&) {
  log::info(kLog, "[智能体] 获取智能体列表...");
  auto doc = read_gateway_config();
  if (!doc) return std::move(doc).take_err();

  // The document's primary model is used for the built-in entry and as the fallback for each
  // listed agent.
  const std::string* primary = json::find_text_at_pointer(*doc, "/agents/defaults/model/primary");
  // Returns the string at `key`; a missing key or a value that is not a string gives null.
  const auto text_or_null = [](const json::Value& obj, const char* key) -> json::Ordered {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
    return nullptr;
  };

  json::Ordered agents = json::Ordered::array();
  // The built-in entry always comes first and has the id "default".
  json::Ordered builtin = json::Ordered::object();
  builtin["id"] = "default";
  builtin["name"] = "默认助手";
  builtin["description"] = "通用AI助手，使用配置的主模型进行对话";
  builtin["avatar"] = "🤖";
  builtin["isDefault"] = true;
  builtin["model"] = primary ? json::Ordered(*primary) : json::Ordered(nullptr);
  agents.push_back(std::move(builtin));
  // Every listed agent with default true overwrites this, so the last such agent becomes
  // defaultId.
  std::string default_id = "default";

  const json::Value* list = json::find_at_pointer(*doc, "/agents/list");
  if (list && list->is_array()) {
    for (const auto& el : *list) {
      // Non-objects, entries without a string id, and an entry with the id "default" are skipped,
      // so the built-in entry is never listed twice.
      if (!el.is_object()) continue;
      auto id_it = el.find("id");
      if (id_it == el.end() || !id_it->is_string()) continue;
      const std::string id = id_it->get<std::string>();
      if (id == "default") continue;

      json::Ordered entry = json::Ordered::object();
      entry["id"] = id;
      json::Ordered name = text_or_null(el, "name");
      // A missing or non-string name falls back to the id.
      entry["name"] = name.is_null() ? json::Ordered(id) : name;
      entry["description"] = text_or_null(el, "description");
      json::Ordered avatar = text_or_null(el, "avatar");
      // When there is no avatar string, identity.emoji is used if identity is an object.
      if (avatar.is_null()) {
        auto identity = el.find("identity");
        if (identity != el.end() && identity->is_object()) avatar = text_or_null(*identity, "emoji");
      }
      entry["avatar"] = avatar;
      auto def = el.find("default");
      const bool is_default = def != el.end() && def->is_boolean() && def->get<bool>();
      entry["isDefault"] = is_default;
      // The agent's own model.primary wins when it is a string; otherwise the document's primary
      // model is used.
      json::Ordered model = primary ? json::Ordered(*primary) : json::Ordered(nullptr);
      auto own_model = el.find("model");
      if (own_model != el.end() && own_model->is_object()) {
        json::Ordered own = text_or_null(*own_model, "primary");
        if (!own.is_null()) model = own;
      }
      entry["model"] = model;
      agents.push_back(std::move(entry));
      if (is_default) default_id = id;
    }
  }

  // The count includes the built-in entry.
  log::info(kLog, "[智能体] ✓ 返回 {} 个智能体", agents.size());
  json::Ordered result = json::Ordered::object();
  result["agents"] = std::move(agents);
  result["defaultId"] = default_id;
  return command::answer_json(result);
}

}  // namespace marlune::config
