#include <initializer_list>

#include "app/dispatch.hpp"
// Module headers go here, one per command module.

// Each command module adds its lines below, one per command, under its group:
//   {"get_config", Kind::Async, &commands::config::get_config},
// Only the five settings commands of the updater are Kind::Sync; they run on
// the window's thread and must stay short. A name given twice does not
// compile.

namespace marlune::app {
namespace {

constexpr std::initializer_list<Command> kCommands = {
    // Gateway configuration store

    // Installation, service control and diagnostics

    // Agents and built-in agents

    // Skills

    // Scheduled jobs

    // Chat and sessions

    // Self-update
};

constexpr bool names_unique(std::initializer_list<Command> table) {
  for (auto a = table.begin(); a != table.end(); ++a) {
    for (auto b = a + 1; b != table.end(); ++b) {
      if (a->name == b->name) return false;
    }
  }
  return true;
}
static_assert(names_unique(kCommands), "a command name occurs twice in the table");

}  // namespace

std::span<const Command> command_table() { return {kCommands.begin(), kCommands.size()}; }

}  // namespace marlune::app
