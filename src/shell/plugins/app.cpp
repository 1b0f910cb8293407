// The app and window plug-ins: the program's identity and the window title.
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {

void app_plugin(const Call& c) {
  if (c.plugin == "window") {
    if (c.op == "title") return ok(c.reply, c.info.name);
    return fail(c.reply, not_supported_error(c.plugin, c.op));
  }
  if (c.op == "name") return ok(c.reply, c.info.name);
  if (c.op == "version") return ok(c.reply, c.info.version);
  if (c.op == "identifier") return ok(c.reply, c.info.identifier);
  if (c.op == "shell_version") return ok(c.reply, c.info.shell_version);
  fail(c.reply, not_supported_error(c.plugin, c.op));
}

}  // namespace marlune::shell::plugins
