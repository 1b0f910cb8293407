#pragma once
// Running outside programs: bash scripts, version probes and any tool found
// on the extended search path. Every child gets an empty standard input, the
// extended search path, and both output streams captured whole.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace marlune::process {

// Where the fixed search locations live; tests point these at a temporary
// tree so that a real tool on the machine is never found.
struct Locations {
  // Prefix for /usr/local/bin, /opt/homebrew/bin, /usr/bin and /bin.
  std::string root = "";
  // Whether the account database is asked for the home folder when HOME is
  // unset or empty. Tests turn it off to run as a user without a home.
  bool account_database = true;
};
// nullopt restores the real locations.
void set_locations_for_tests(std::optional<Locations> loc);
// The locations in force: the real ones unless a test moved them.
Locations locations();
// For end-to-end runs of the whole program: MARLUNE_TEST_TOOL_ROOT (an
// absolute path) becomes the root of the fixed locations, so that a run on a
// machine with its own tools installed sees only what the test put there.
// The program calls it only when started for automation. Returns the
// root it set.
std::optional<std::string> apply_test_locations_from_env();

// The fixed pauses of the service and installer commands go through here so
// that tests can replace them (a hook that returns at once, or records).
void pause(std::chrono::milliseconds d);
// nullptr restores real sleeping.
void set_pause_hook_for_tests(std::function<void(std::chrono::milliseconds)> hook);

// The home folder: HOME when set and not empty, else the account database.
std::optional<std::string> home_dir();

// The trimmed content of <home>/.nvm/alias/default, when the file reads as
// text and is not blank: the Node.js version nvm starts by default, whose
// folder both the search path and tool look-ups try.
std::optional<std::string> nvm_default_alias(const std::string& home);

// A system program (pkexec, dpkg, rpm) from the fixed folders only
// (/usr/local/bin, /usr/bin, /bin, /usr/sbin, /sbin under the root of
// Locations), never from the inherited search path.
std::optional<std::string> find_system_program(const std::string& name);
std::string build_extended_path();

// Trimmed stdout or the failure text.
Result<std::string> run_bash_command(const std::string& script);
Result<std::string> get_program_version(const std::string& program);
// Windows branches only.
Result<std::string> run_cmd_command(const std::string& command_line);
Result<std::string> run_powershell(const std::string& script);

// The platform name the branches switch on: "linux" in this build.
constexpr const char* platform_name() { return "linux"; }

// ---------------------------------------------------------------------------
// The building blocks of the operations above, for modules that start other
// programs themselves (a command-line tool with its own environment, lsof,
// npm, a long-running server).

struct ChildOutput {
  std::optional<int> code;  // nullopt: ended by a signal
  std::string out;          // raw bytes
  std::string err;          // raw bytes
  bool success() const { return code && *code == 0; }
};

// Environment changes for one child: each pair replaces (or adds) a variable
// of the inherited environment.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Whether a program can be run from `path`: a regular file, once links are
// followed, that this user may execute. A link loop, a dangling link, a
// folder, a file without the right to execute it, or a path through a folder
// we may not search is no program, whatever is behind it.
bool is_runnable(const std::string& path);
// The first of `candidates` that is_runnable accepts. Every place that
// looks for a tool at fixed paths goes through here, so that they all agree.
std::optional<std::string> first_runnable(const std::vector<std::string>& candidates);

// Resolves a bare program name (no "/") against a search path the way the
// child's PATH would; a name with a "/" is returned as it is. nullopt when no
// entry holds a runnable file of that name.
std::optional<std::string> resolve_program(const std::string& program, const std::string& search_path);

// The inherited environment with `overrides` applied, as "KEY=value" texts.
std::vector<std::string> child_environment(const EnvOverrides& overrides);

// Starts `program` with `args`, standard input empty, both output streams
// drained together, and waits for the end. A bare name is looked up in the
// PATH given in `overrides` (else the inherited PATH). The error is the
// system's text ("No such file or directory (os error 2)") when the child
// cannot be started.
Result<ChildOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 const EnvOverrides& overrides);

}  // namespace marlune::process
