#pragma once
// What every page plug-in file shares: one granted call, and the helpers that
// read its arguments and answer it. Internal to src/shell/plugins.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "shell/plugins.hpp"

namespace marlune::shell::plugins {

using nlohmann::json;

inline constexpr std::string_view kTarget = "marlune";

// One call that has passed the grant check; `args` is a JSON object.
struct Call {
  const std::string& plugin;
  const std::string& op;
  const std::string& name;  // "plugin:<plugin>|<op>"
  const json& args;
  const command::ReplyFn& reply;
  Desktop& desktop;
  const Scopes& scopes;
  const AppInfo& info;
  PickedPaths& picked;
};

void ok(const command::ReplyFn& reply, const json& v);
void fail(const command::ReplyFn& reply, std::string text);
std::string args_error(std::string_view call, std::string_view key, std::string_view what);
// A required text argument.
Result<std::string> text_arg(const json& args, std::string_view call, const char* key);
// An optional text or flag: "" and false when absent or of another kind.
std::string opt_text(const json& obj, const char* key);
bool opt_bool(const json& obj, const char* key);

// One function per plug-in; each answers exactly once.
void event_plugin(const Call& c);
void dialog_plugin(const Call& c);
void fs_plugin(const Call& c);
void opener_plugin(const Call& c);
void shell_plugin(const Call& c);
void process_plugin(const Call& c);
void notification_plugin(const Call& c);
void app_plugin(const Call& c);  // app and window
void path_plugin(const Call& c);

}  // namespace marlune::shell::plugins
