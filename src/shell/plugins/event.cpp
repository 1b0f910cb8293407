// The event plug-in: listening is the page's own business; emit goes to the
// page's listeners through the desktop.
#include "core/json.hpp"
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {

void event_plugin(const Call& c) {
  if (c.op == "listen") return ok(c.reply, c.args.value("handler", json(nullptr)));
  if (c.op == "unlisten") return ok(c.reply, nullptr);
  auto ev = text_arg(c.args, c.name, "event");
  if (!ev) return fail(c.reply, ev.error());
  c.desktop.emit(*ev, marlune::json::compact(c.args.value("payload", json(nullptr))));
  ok(c.reply, nullptr);
}

}  // namespace marlune::shell::plugins
