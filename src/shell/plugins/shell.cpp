// The shell plug-in: only "open" of web, mail and phone addresses; no program
// can be run from the page.
#include "core/log.hpp"
#include "core/json.hpp"
#include "shell/plugins/call.hpp"

namespace marlune::shell::plugins {

void shell_plugin(const Call& c) {
  if (c.op == "open") {
    std::string target = opt_text(c.args, "path");
    if (target.empty()) target = opt_text(c.args, "url");
    if (!shell_open_allowed(target)) {
      log::warn(kTarget, "[Shell] ✗ refused to open a target outside the allowed addresses");
      return fail(c.reply, "shell.open refused: " + target + " is not an http, https, mailto or tel address");
    }
    auto st = c.desktop.open(target);
    return st ? ok(c.reply, nullptr) : fail(c.reply, st.error());
  }
  if (c.op == "execute" || c.op == "spawn") return fail(c.reply, scoped_command_error(opt_text(c.args, "program")));
  // kill and stdin_write: nothing can have been spawned.
  auto pid = c.args.value("pid", json(nullptr));
  fail(c.reply, "no spawned program with id " + marlune::json::compact(pid));
}

}  // namespace marlune::shell::plugins
