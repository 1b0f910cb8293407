/*
 * Carries out apply_test_hooks_from_env by calling, in turn, the test hook of the gateway,
 * installer, process, skills and updater modules; a new feature's hook needs one more call here.
 */
#include "app/automation.hpp"

#include "commands/installer/installer.hpp"
#include "commands/skills/skill_files.hpp"
#include "commands/updater/updater.hpp"
#include "core/process.hpp"
#include "gateway/address.hpp"

namespace marlune::app {

void apply_test_hooks_from_env() {
  gateway::apply_test_port_from_env();
  installer::apply_test_sandbox_from_env();
  process::apply_test_locations_from_env();
  skills::apply_test_bundled_skills_dir_from_env();
  updater::apply_test_release_api_from_env();
}

}  // namespace marlune::app
