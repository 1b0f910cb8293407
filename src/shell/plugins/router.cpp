// Plugins::call: the grant check, then the plug-in's own file.
#include "core/log.hpp"
#include "shell/plugins.hpp"
#include "shell/plugins/call.hpp"

namespace marlune::shell {

using plugins::fail;
using plugins::json;

// Shared by every plug-in for an op it does not serve, for example "fs.chmod is not supported by
// Marlune".
std::string not_supported_error(std::string_view plugin, std::string_view op) {
  return std::string(plugin) + "." + std::string(op) + " is not supported by Marlune";
}

Plugins::Plugins(Desktop& desktop, Scopes scopes, AppInfo info)
    : desktop_(desktop), scopes_(std::move(scopes)), info_(std::move(info)) {}

// The object check here lets every plug-in assume that args is an object. JSON exceptions raised
// inside route, such as a type error from get, become a failure answer.
void Plugins::call(std::string_view name, const json& args, command::ReplyFn reply) {
  // Whatever the page sends, the call ends in an answer, never in a throw
  // through the window's event loop.
  try {
    if (!args.is_object()) return fail(reply, "invalid args for " + std::string(name) + ": expected a JSON object");
    route(name, args, reply);
  } catch (const std::exception& e) {
    fail(reply, "invalid args for " + std::string(name) + ": " + e.what());
  }
}

// Expects a name that passed is_plugin_call; the first seven characters are dropped without being
// looked at.
void Plugins::route(std::string_view name, const json& args, const command::ReplyFn& reply) {
  // "plugin:<plugin>|<op>"
  auto body = name.substr(7);
  auto bar = body.find('|');
  // A name without a bar is refused with the access error for the whole body and an empty op.
  if (bar == std::string_view::npos) return fail(reply, access_error(body, ""));
  const std::string plugin(body.substr(0, bar));
  const std::string op(body.substr(bar + 1));
  // The grant is checked before any argument is read, so a refused call is answered without
  // looking at its arguments.
  if (!is_granted(plugin, op)) {
    log::warn(plugins::kTarget, "[Shell] ✗ refused {}.{}: not granted", plugin, op);
    return fail(reply, access_error(plugin, op));
  }
  // Call holds only references; call_name, plugin and op live only until route returns. A plug-in
  // that answers later must copy what it keeps, as dialog copies reply into its callback.
  const std::string call_name(name);
  const plugins::Call c{plugin, op, call_name, args, reply, desktop_, scopes_, info_, picked_};

  if (plugin == "event") return plugins::event_plugin(c);
  if (plugin == "dialog") return plugins::dialog_plugin(c);
  if (plugin == "fs") return plugins::fs_plugin(c);
  if (plugin == "opener") return plugins::opener_plugin(c);
  if (plugin == "shell") return plugins::shell_plugin(c);
  if (plugin == "process") return plugins::process_plugin(c);
  if (plugin == "notification") return plugins::notification_plugin(c);
  // The window plug-in shares the app handler.
  if (plugin == "app" || plugin == "window") return plugins::app_plugin(c);
  if (plugin == "path") return plugins::path_plugin(c);
  // A granted plug-in that has no handler here still gets exactly one answer.
  fail(reply, not_supported_error(plugin, op));
}

}  // namespace marlune::shell
