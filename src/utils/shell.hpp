#pragma once
// Running outside programs: the gateway's command-line tool, bash scripts and
// version probes. Every child gets an empty standard input, the extended
// search path, and both output streams captured whole.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace marlune::shell {

// Where the fixed search locations live; tests point these at a temporary
// tree so that a real tool on the machine is never found.
struct Locations {
  std::string root = "";  // prefix for /usr/local/bin, /opt/homebrew/bin, /usr/bin, /bin
};
void set_locations_for_tests(std::optional<Locations> loc);

// The home folder: HOME when set and not empty, else the account database.
std::optional<std::string> home_dir();

// The token handed to every gateway run as BRIMHOLD_GATEWAY_TOKEN:
// MARLUNE_GATEWAY_TOKEN when set and not empty, else the shipped default.
// Never logged.
std::string exported_gateway_token();

std::optional<std::string> find_gateway_cli();
std::string build_extended_path();

// Captured stdout (lossy UTF-8, untrimmed) or the failure text.
Result<std::string> run_gateway_cli(const std::vector<std::string>& args);
// Trimmed stdout or the failure text.
Result<std::string> run_bash_command(const std::string& script);
Result<std::string> get_program_version(const std::string& program);
// Windows branches only.
Result<std::string> run_cmd_command(const std::string& command_line);
Result<std::string> run_powershell(const std::string& script);

// The platform name the branches switch on: "linux" in this build.
constexpr const char* platform_name() { return "linux"; }

}  // namespace marlune::shell
