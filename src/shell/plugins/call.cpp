/*
 * Helpers shared by the plug-in files: ok serialises a JSON value compactly and answers success,
 * fail answers with plain error text, and the readers pull keys from the call's arguments. The
 * required reader turns a missing key or a wrong kind into an error naming the call and the key.
 */
#include "core/json.hpp"
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {

void ok(const command::ReplyFn& reply, const json& v) {
  reply(true, marlune::json::compact(v));
}

void fail(const command::ReplyFn& reply, std::string text) { reply(false, std::move(text)); }

std::string args_error(std::string_view call, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for " + std::string(call) + ": " + std::string(what);
}

Result<std::string> text_arg(const json& args, std::string_view call, const char* key) {
  if (!args.is_object() || !args.contains(key)) return err(args_error(call, key, "missing required key"));
  const auto& v = args.at(key);
  if (!v.is_string()) return err(args_error(call, key, "expected a string"));
  return v.get<std::string>();
}

std::string opt_text(const json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj.at(key).is_string()) return obj.at(key).get<std::string>();
  return {};
}

bool opt_bool(const json& obj, const char* key) {
  // A false value and a missing key both read as false, so callers cannot tell them apart.
  return obj.is_object() && obj.contains(key) && obj.at(key).is_boolean() && obj.at(key).get<bool>();
}

}  // namespace marlune::shell::plugins
