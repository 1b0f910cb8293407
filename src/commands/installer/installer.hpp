#pragma once
// From a bare machine to an installed gateway: the environment probes, the
// Node.js and gateway installers, the first configuration, and updating and
// removing the gateway's npm package.
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace marlune::installer {

std::string get_platform_name();

// Major version (leading "v"s removed, part before the first ".") above 21.
bool node_version_ok(std::string_view version);
std::optional<std::string> detect_node_version();
std::optional<std::string> detect_gateway_version();

// The answer of every install, update and removal, the app's own update
// included.
struct InstallResult {
  bool success = false;
  std::string message;
  std::optional<std::string> error;
};
MARLUNE_RECORD(InstallResult,
               rec::req("success", &InstallResult::success),
               rec::req("message", &InstallResult::message),
               rec::opt("error", &InstallResult::error));

// The scripts are fixed texts; these knobs exist only so tests can run them
// against a sandbox: `path` replaces PATH inside every script (so only fake
// package managers and elevation tools are reachable), `sysroot` is put in
// front of the system folders the Node.js set-up writes to, and `probe_root`
// in front of the fixed Node.js locations that are probed.
struct ScriptSandbox {
  std::string path;
  std::string sysroot;
  std::string probe_root;
};
void set_sandbox_for_tests(std::optional<ScriptSandbox> sandbox);
// For end-to-end runs of the whole program: MARLUNE_TEST_SCRIPT_PATH (not
// empty) turns the sandbox on, with MARLUNE_TEST_SYSROOT and
// MARLUNE_TEST_PROBE_ROOT as its other two parts. The program calls it
// only when started for automation. Returns whether a sandbox was set.
bool apply_test_sandbox_from_env();

std::string linux_node_script();
std::string unix_gateway_script();
std::string gateway_update_script();
std::string gateway_uninstall_script();
std::string one_step_gateway_script();

// The bodies of the install commands, as records.
InstallResult install_nodejs_result();
InstallResult install_brimhold_result();
InstallResult init_brimhold_config_result();
InstallResult update_brimhold_result();
InstallResult uninstall_brimhold_result();

// Commands.
command::Reply check_environment(const command::Args& args);
command::Reply install_nodejs(const command::Args& args);
command::Reply install_brimhold(const command::Args& args);
command::Reply init_brimhold_config(const command::Args& args);
command::Reply open_install_terminal(const command::Args& args);
command::Reply check_brimhold_update(const command::Args& args);
command::Reply update_brimhold(const command::Args& args);
command::Reply uninstall_brimhold(const command::Args& args);

}  // namespace marlune::installer
