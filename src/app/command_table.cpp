#include <span>

#include "app/dispatch.hpp"
// Module headers go here, one per command module.
#include "commands/channels.hpp"
#include "commands/providers.hpp"

// Each command module adds its lines below, one per command, under its group:
//   {"get_config", Kind::Async, &commands::config::get_config},
// Only the five settings commands of the updater are Kind::Sync; they run on
// the window's thread and must stay short. A name given twice does not
// compile.

namespace marlune::app {
namespace {

// A plain array: GCC 12 refuses a namespace-scope constexpr initializer_list
// once it holds entries.
constexpr Command kCommands[] = {
    // Gateway configuration store
    {"get_official_providers", Kind::Async, &providers::get_official_providers},
    {"get_ai_providers", Kind::Async, &providers::get_ai_providers},
    {"save_provider", Kind::Async, &providers::save_provider},
    {"delete_provider", Kind::Async, &providers::delete_provider},
    {"get_models", Kind::Async, &providers::get_models},
    {"set_primary_model", Kind::Async, &providers::set_primary_model},
    {"add_available_model", Kind::Async, &providers::add_available_model},
    {"remove_available_model", Kind::Async, &providers::remove_available_model},
    {"get_ai_config", Kind::Async, &providers::get_ai_config},
    {"get_channels_config", Kind::Async, &channels::get_channels_config},
    {"save_channel_config", Kind::Async, &channels::save_channel_config},
    {"clear_channel_config", Kind::Async, &channels::clear_channel_config},
    {"check_feishu_plugin", Kind::Async, &channels::check_feishu_plugin},
    {"install_feishu_plugin", Kind::Async, &channels::install_feishu_plugin},

    // Installation, service control and diagnostics

    // Agents and built-in agents

    // Skills

    // Scheduled jobs

    // Chat and sessions

    // Self-update
};

constexpr bool names_unique(std::span<const Command> table) {
  for (auto a = table.begin(); a != table.end(); ++a) {
    for (auto b = a + 1; b != table.end(); ++b) {
      if (a->name == b->name) return false;
    }
  }
  return true;
}
static_assert(names_unique(kCommands), "a command name occurs twice in the table");

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace marlune::app
