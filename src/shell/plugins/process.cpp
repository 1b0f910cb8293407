// The process plug-in: exit and relaunch, answered before they happen.
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {

void process_plugin(const Call& c) {
  if (c.op == "exit") {
    int code = 0;
    if (c.args.contains("code") && c.args.at("code").is_number_integer()) code = c.args.at("code").get<int>();
    ok(c.reply, nullptr);
    c.desktop.exit(code);
    return;
  }
  ok(c.reply, nullptr);
  c.desktop.relaunch();
}

}  // namespace marlune::shell::plugins
