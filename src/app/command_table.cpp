/*
 * Lists every command the program answers: a name, a Kind and the handler it runs. All entries sit
 * in one constexpr array, grouped by feature. Only the self-update settings entries are
 * Kind::Sync; all others are Kind::Async. At compile time, names_unique walks the array and the
 * static_assert stops the build on a repeated name. command_table then hands the same array out as
 * a read-only span, in the order written here.
 */
#include <span>

#include "command/dispatch.hpp"
// Module headers go here, one per command module.
#include "commands/agents/agents.hpp"
#include "commands/channels/channels.hpp"
#include "commands/chat/chat.hpp"
#include "commands/config/config.hpp"
#include "commands/cron/cron.hpp"
#include "commands/diagnostics/diagnostics.hpp"
#include "commands/installer/installer.hpp"
#include "commands/service/probes.hpp"
#include "commands/providers/providers.hpp"
#include "commands/sandbox/sandbox.hpp"
#include "commands/service/service.hpp"
#include "commands/skills/skill_archive.hpp"
#include "commands/skills/skills.hpp"
#include "commands/updater/updater.hpp"

// Each command module adds its lines below, one per command, under its group:
//   {"get_config", Kind::Async, &commands::config::get_config},
// Only the five settings commands of the updater are Kind::Sync; they run on
// the window's thread and must stay short. A name given twice does not
// compile.

namespace marlune::command {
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
    {"get_config", Kind::Async, &config::get_config},
    {"save_config", Kind::Async, &config::save_config},
    {"get_env_value", Kind::Async, &config::get_env_value},
    {"save_env_value", Kind::Async, &config::save_env_value},
    {"get_or_create_gateway_token", Kind::Async, &config::get_or_create_gateway_token},
    {"init_gateway_token", Kind::Async, &config::init_gateway_token},
    {"get_dashboard_url", Kind::Async, &config::get_dashboard_url},
    {"get_gateway_config", Kind::Async, &config::get_gateway_config},
    {"save_gateway_config", Kind::Async, &config::save_gateway_config},
    {"get_agents", Kind::Async, &config::get_agents},
    {"get_sandbox_config", Kind::Async, &sandbox::get_sandbox_config},
    {"save_sandbox_config", Kind::Async, &sandbox::save_sandbox_config},
    {"validate_sandbox_config_cmd", Kind::Async, &sandbox::validate_sandbox_config_cmd},
    {"get_sandbox_status", Kind::Async, &sandbox::get_sandbox_status},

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
    {"get_brimhold_version", Kind::Async, &service::get_brimhold_version},
    {"check_brimhold_installed", Kind::Async, &service::check_brimhold_installed},
    {"check_port_in_use", Kind::Async, &service::check_port_in_use},
    {"get_system_info", Kind::Async, &diagnostics::get_system_info},
    {"run_doctor", Kind::Async, &diagnostics::run_doctor},
    {"run_brimhold_fix", Kind::Async, &diagnostics::run_brimhold_fix},
    {"test_ai_connection", Kind::Async, &diagnostics::test_ai_connection},
    {"test_channel", Kind::Async, &diagnostics::test_channel},
    {"start_channel_login", Kind::Async, &diagnostics::start_channel_login},

    // Agents and built-in agents
    {"get_agents_list", Kind::Async, &agents::get_agents_list},
    {"get_agent_by_id", Kind::Async, &agents::get_agent_by_id},
    {"create_agent", Kind::Async, &agents::create_agent},
    {"update_agent", Kind::Async, &agents::update_agent},
    {"delete_agent", Kind::Async, &agents::delete_agent},
    {"set_default_agent", Kind::Async, &agents::set_default_agent},
    {"get_available_channels", Kind::Async, &agents::get_available_channels},
    {"get_agent_bindings", Kind::Async, &agents::get_agent_bindings},
    {"set_agent_bindings", Kind::Async, &agents::set_agent_bindings},
    {"get_agent_workspace_files", Kind::Async, &agents::get_agent_workspace_files},
    {"save_agent_workspace_file", Kind::Async, &agents::save_agent_workspace_file},
    {"get_builtin_agents", Kind::Async, &agents::get_builtin_agents},
    {"get_builtin_agent_workspace_files", Kind::Async, &agents::get_builtin_agent_workspace_files},
    {"save_builtin_agent_workspace_file", Kind::Async, &agents::save_builtin_agent_workspace_file},
    {"get_builtin_agent_skills", Kind::Async, &agents::get_builtin_agent_skills},
    {"assign_skill_to_builtin_agent", Kind::Async, &agents::assign_skill_to_builtin_agent},
    {"remove_skill_from_builtin_agent", Kind::Async, &agents::remove_skill_from_builtin_agent},

    // Skills
    {"install_skill_from_zip", Kind::Async, &skills::install_skill_from_zip},
    {"export_skill", Kind::Async, &skills::export_skill},
    {"get_skills_list", Kind::Async, &skills::get_skills_list},
    {"get_builtin_skills", Kind::Async, &skills::get_builtin_skills},
    {"get_agent_skills", Kind::Async, &skills::get_agent_skills},
    {"get_skill_detail", Kind::Async, &skills::get_skill_detail},
    {"check_skill_requirements", Kind::Async, &skills::check_skill_requirements},
    {"update_skill_config", Kind::Async, &skills::update_skill_config},
    {"install_skill_dependency", Kind::Async, &skills::install_skill_dependency},
    {"open_skill_directory", Kind::Async, &skills::open_skill_directory},
    {"create_skill", Kind::Async, &skills::create_skill},
    {"delete_skill", Kind::Async, &skills::delete_skill},
    {"assign_skill_to_agent", Kind::Async, &skills::assign_skill_to_agent},
    {"remove_skill_from_agent", Kind::Async, &skills::remove_skill_from_agent},

    // Scheduled jobs
    {"get_cron_jobs", Kind::Async, &cron::get_cron_jobs},
    {"get_cron_job", Kind::Async, &cron::get_cron_job},
    {"create_cron_job", Kind::Async, &cron::create_cron_job},
    {"update_cron_job", Kind::Async, &cron::update_cron_job},
    {"toggle_cron_job", Kind::Async, &cron::toggle_cron_job},
    {"duplicate_cron_job", Kind::Async, &cron::duplicate_cron_job},
    {"delete_cron_job", Kind::Async, &cron::delete_cron_job},
    {"get_cron_stats", Kind::Async, &cron::get_cron_stats},
    {"get_cron_job_history", Kind::Async, &cron::get_cron_job_history},
    {"export_cron_jobs", Kind::Async, &cron::export_cron_jobs},
    {"import_cron_jobs", Kind::Async, &cron::import_cron_jobs},
    {"validate_cron_expression", Kind::Async, &cron::validate_cron_expression},
    {"get_cron_run_logs", Kind::Async, &cron::get_cron_run_logs},
    {"get_cron_run_log_files", Kind::Async, &cron::get_cron_run_log_files},
    {"get_cron_run_log_file_content", Kind::Async, &cron::get_cron_run_log_file_content},
    {"run_cron_job", Kind::Async, &cron::run_cron_job},

    // Chat and sessions
    {"connect_gateway", Kind::Async, &chat::connect_gateway},
    {"disconnect_gateway", Kind::Async, &chat::disconnect_gateway},
    {"check_gateway_status", Kind::Async, &chat::check_gateway_status},
    {"send_chat_message", Kind::Async, &chat::send_chat_message},
    {"get_sessions", Kind::Async, &chat::get_sessions},
    {"create_session", Kind::Async, &chat::create_session},
    {"patch_session", Kind::Async, &chat::patch_session},
    {"get_session_messages", Kind::Async, &chat::get_session_messages},
    {"delete_session", Kind::Async, &chat::delete_session},
    {"optimize_prompt", Kind::Async, &chat::optimize_prompt},

    // Self-update
    {"get_app_version", Kind::Sync, &updater::get_app_version},
    {"get_update_config", Kind::Sync, &updater::get_update_config},
    {"save_update_config_cmd", Kind::Sync, &updater::save_update_config_cmd},
    {"skip_version", Kind::Sync, &updater::skip_version},
    {"cancel_update", Kind::Sync, &updater::cancel_update},
    {"check_marlune_update", Kind::Async, &updater::check_marlune_update},
    {"download_update", Kind::Async, &updater::download_update},
    {"install_update", Kind::Async, &updater::install_update},
};

// Answers whether no two entries share a name by comparing every entry with each entry after it,
// so each unordered pair is checked once. For example, with three entries it compares 0 with 1, 0
// with 2, then 1 with 2. A table of n entries costs n(n-1)/2 comparisons. Because the function is
// constexpr and is called only from the static_assert below, this cost falls on the compiler and
// never on a running program. An empty table or a one-entry table has no pairs and answers true.
constexpr bool names_unique(std::span<const Command> table) {
  // The outer iterator fixes the left member of a pair. On the last entry, the inner loop below
  // starts at end() and does nothing, so that entry is never compared with itself.
  for (auto a = table.begin(); a != table.end(); ++a) {
    // Starting at a + 1 rather than at begin() skips the pairs already compared in reverse, as
    // well as each entry's pairing with itself, which would always match and make every table look
    // duplicated.
    for (auto b = a + 1; b != table.end(); ++b) {
      // The first match ends the search. The result only says that some name repeats; it does not
      // say which one or how often. The static_assert message therefore cannot point at the entry,
      // and a maintainer has to find the repeated name in the table by hand.
      if (a->name == b->name) return false;
    }
  }
  // Reached only when every pair differed. The same holds for the empty case, where neither loop
  // runs.
  return true;
}
// kCommands is constexpr, so names_unique runs while compiling. A repeated name stops the build
// with this message, and the table can never reach command_table with two handlers under one name.
// Adding an entry re-runs the check automatically; nothing needs to be registered for it.
static_assert(names_unique(kCommands), "a command name occurs twice in the table");

}  // namespace

// Hands out the whole table as a span over kCommands. The array has static storage duration, so
// the span stays valid for the life of the program, and callers can keep it without copying. The
// span is of const Command, so callers cannot change an entry. Its order is the order written
// above, grouped by feature.
std::span<const Command> command_table() { return kCommands; }

}  // namespace marlune::command
