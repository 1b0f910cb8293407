// Chat commands: the connection settings the chat page stores and clears.
#include "commands/chat.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "commands/gateway.hpp"
#include "core/log.hpp"

namespace marlune::chat {

namespace {

// Both the missing-key error and the decode errors go through here, so they share one prefix. For
// key config and the decode error "missing field `url`", the text becomes: invalid args `config`
// for command `<command>`: missing field `url`.
std::string arg_error(const app::Args& args, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, args.command(), message);
}

// Gives the wording for type errors. Unsigned is tested before signed because nlohmann's
// is_number_integer is also true for unsigned values. That way a value such as
// 18446744073709551615 is printed through uint64_t and not through a signed read. Strings go
// through dump, so they appear quoted and escaped. Any kind not matched above reads as "null".
std::string kind_text(const json::Value& v) {
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return "null";
}

// The argument record, read by the same rules as every other record:
// unknown keys ignored, the array form accepted, type errors named.
Result<GatewayConnectConfig> decode_connect_config(const json::Value& v) {
  static constexpr const char* kKeys[] = {"url", "token", "password"};
  // fields[i] lines up with kKeys[i]. A null pointer means the field is absent.
  const json::Value* fields[3] = {nullptr, nullptr, nullptr};
  if (v.is_array()) {
    // The array form needs exactly three elements, read by position as url, token, password.
    // Length 4 gives the "fewer elements" message; length 2 gives "invalid length 2, expected
    // struct GatewayConnectConfig with 3 elements".
    if (v.size() > 3) return err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    if (v.size() < 3)
      return err(fmt::format("invalid length {}, expected struct GatewayConnectConfig with 3 elements", v.size()));
    for (size_t i = 0; i < 3; ++i) fields[i] = &v[i];
  } else if (v.is_object()) {
    // Only the three known keys are looked up, so any other key in the object is never read.
    for (size_t i = 0; i < 3; ++i) {
      auto it = v.find(kKeys[i]);
      if (it != v.end()) fields[i] = &*it;
    }
  } else {
    return err(fmt::format("invalid type: {}, expected struct GatewayConnectConfig", kind_text(v)));
  }
  GatewayConnectConfig out;
  // Only url and token are required. They are checked in order and the first failure is returned,
  // so a bad url hides a bad token.
  for (size_t i = 0; i < 2; ++i) {
    if (!fields[i]) return err(fmt::format("missing field `{}`", kKeys[i]));
    if (!fields[i]->is_string()) return err(fmt::format("invalid type: {}, expected a string", kind_text(*fields[i])));
  }
  out.url = fields[0]->get<std::string>();
  out.token = fields[1]->get<std::string>();
  // An absent or null password leaves the optional empty; any other non-string value is an error.
  if (fields[2] && !fields[2]->is_null()) {
    if (!fields[2]->is_string()) return err(fmt::format("invalid type: {}, expected a string", kind_text(*fields[2])));
    out.password = fields[2]->get<std::string>();
  }
  return out;
}

}  // namespace

app::Reply connect_gateway(const app::Args& args) {
  const json::Value& object = args.object();
  auto it = object.is_object() ? object.find("config") : object.end();
  // A non-object args record and an object without config both produce the same missing-key error.
  if (!object.is_object() || it == object.end())
    return err(arg_error(args, "config",
                         fmt::format("command {} missing required key config", args.command())));
  auto config = decode_connect_config(*it);
  if (!config) return err(arg_error(args, "config", config.error()));

  log::info(kLogTarget, "[聊天] 连接 Gateway: {}", config->url);
  // When the port is not listening, the answer is a normal reply with success false, not an error,
  // and nothing is saved.
  if (!gateway::is_gateway_port_listening()) {
    log::warn(kLogTarget, "[聊天] Gateway 服务未运行 (端口 {} 未监听)", gateway::kGatewayPort);
    return app::answer_json(json::Value{{"success", false}});
  }
  gateway::set_gateway_connection(config->url, config->token);
  log::info(kLogTarget, "[聊天] ✓ Gateway 连接配置已保存");
  return app::answer_json(json::Value{{"success", true}});
}

app::Reply disconnect_gateway(const app::Args&) {
  log::info(kLogTarget, "[聊天] 断开 Gateway 连接");
  // The reply is null whatever the state was before.
  gateway::clear_gateway_connection();
  return app::answer_null();
}

app::Reply check_gateway_status(const app::Args&) {
  log::info(kLogTarget, "[聊天] 检查 Gateway 状态...");
  // The two flags come from separate calls and are reported as they are, with no check between
  // them.
  const bool running = gateway::is_gateway_port_listening();
  const bool connected = gateway::is_gateway_connected();
  log::info(kLogTarget, "[聊天] Gateway 状态: running={}, connected={}", running, connected);
  return app::answer_json(json::Value{{"running", running}, {"connected", connected}});
}

}  // namespace marlune::chat
