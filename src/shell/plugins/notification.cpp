// The notification plug-in: permission is always granted; notes go to the
// desktop.
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {

void notification_plugin(const Call& c) {
  if (c.op == "is_permission_granted") return ok(c.reply, true);
  // Every permission query reports "granted" without asking the desktop.
  if (c.op == "permission_state" || c.op == "check_permissions" || c.op == "request_permission")
    return ok(c.reply, "granted");
  if (c.op == "notify" || c.op == "show") {
    // Options may sit under "options" or directly in the arguments; an empty title counts as
    // missing, and a missing body becomes an empty one.
    const json& o = c.args.contains("options") ? c.args.at("options") : c.args;
    auto title = opt_text(o, "title");
    if (title.empty()) return fail(c.reply, args_error(c.name, "title", "missing required key"));
    auto st = c.desktop.notify(title, opt_text(o, "body"));
    return st ? ok(c.reply, nullptr) : fail(c.reply, st.error());
  }
  fail(c.reply, not_supported_error(c.plugin, c.op));
}

}  // namespace marlune::shell::plugins
