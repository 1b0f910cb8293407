// The event plug-in: listening is the page's own business; emit goes to the
// page's listeners through the desktop.
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {

void event_plugin(const Call& c) {
  if (c.op == "listen") return ok(c.reply, c.args.value("handler", json(nullptr)));
  if (c.op == "unlisten") return ok(c.reply, nullptr);
  auto ev = text_arg(c.args, c.name, "event");
  if (!ev) return fail(c.reply, ev.error());
  c.desktop.emit(*ev, c.args.value("payload", json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace));
  ok(c.reply, nullptr);
}

}  // namespace marlune::shell::plugins
