#pragma once
// Process questions the pages ask (is the gateway tool there, which version,
// is a port taken) and the small child-process and pause helpers that the
// installer, service and diagnostics modules share.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"

namespace marlune::process {

// One finished child: whether it started, why not, how it ended, and what it
// printed (raw bytes; callers decide how to decode).
struct RunOutput {
  bool started = false;
  std::string start_error;          // os_error_text when it did not start
  std::optional<int> exit_code;     // nullopt when ended by a signal
  std::string out;
  std::string err;
  bool success() const { return started && exit_code && *exit_code == 0; }
};

// Runs argv[0] with the remaining arguments, standard input empty, both output
// streams captured, and waits for it. A name without "/" is looked up in this
// process's own PATH. `env`, when given, is the child's whole environment;
// otherwise it inherits ours.
RunOutput run_captured(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>* env = nullptr);

// This process's environment as a map (later duplicates win).
std::map<std::string, std::string> current_environment();

// Looks a bare program name up in a ":"-separated search path; a name with a
// "/" is returned unchanged. nullopt when nothing executable is found.
std::optional<std::string> resolve_program(const std::string& name, const std::string& search_path);

// The fixed pauses of the service and installer commands go through here so
// tests can make them instant (or record them) instead of waiting.
void pause(std::chrono::milliseconds d);
void set_pause_for_tests(std::function<void(std::chrono::milliseconds)> fn);

// Commands.
app::Reply get_brimhold_version(const app::Args& args);
app::Reply check_brimhold_installed(const app::Args& args);
app::Reply check_port_in_use(const app::Args& args);

}  // namespace marlune::process
