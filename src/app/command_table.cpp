#include <span>

#include "app/dispatch.hpp"
// Module headers go here, one per command module.
#include "commands/diagnostics.hpp"
#include "commands/installer.hpp"
#include "commands/process.hpp"
#include "commands/service.hpp"

// Each command module adds its lines below, one per command, under its group:
//   {"get_config", Kind::Async, &commands::config::get_config},
// Only the five settings commands of the updater are Kind::Sync; they run on
// the window's thread and must stay short. A name given twice does not
// compile.

namespace marlune::app {
namespace {

// A plain array: g++ 12 refuses a non-empty constexpr initializer_list of
// these records ("modification of <temporary> is not a constant expression").
constexpr Command kCommands[] = {
    // Gateway configuration store

    // Installation, service control and diagnostics
    {"check_environment", Kind::Async, &installer::check_environment},
    {"install_nodejs", Kind::Async, &installer::install_nodejs},
    {"install_brimhold", Kind::Async, &installer::install_brimhold},
    {"init_brimhold_config", Kind::Async, &installer::init_brimhold_config},
    {"open_install_terminal", Kind::Async, &installer::open_install_terminal},
    {"check_brimhold_update", Kind::Async, &installer::check_brimhold_update},
    {"update_brimhold", Kind::Async, &installer::update_brimhold},
    {"uninstall_brimhold", Kind::Async, &installer::uninstall_brimhold},
    {"start_service", Kind::Async, &service::start_service},
    {"stop_service", Kind::Async, &service::stop_service},
    {"restart_service", Kind::Async, &service::restart_service},
    {"get_service_status", Kind::Async, &service::get_service_status},
    {"get_logs", Kind::Async, &service::get_logs},
    {"get_brimhold_version", Kind::Async, &process::get_brimhold_version},
    {"check_brimhold_installed", Kind::Async, &process::check_brimhold_installed},
    {"check_port_in_use", Kind::Async, &process::check_port_in_use},
    {"get_system_info", Kind::Async, &diagnostics::get_system_info},
    {"run_doctor", Kind::Async, &diagnostics::run_doctor},
    {"run_brimhold_fix", Kind::Async, &diagnostics::run_brimhold_fix},
    {"test_ai_connection", Kind::Async, &diagnostics::test_ai_connection},
    {"test_channel", Kind::Async, &diagnostics::test_channel},
    {"start_channel_login", Kind::Async, &diagnostics::start_channel_login},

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
