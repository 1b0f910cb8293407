#pragma once
// What the entry point needs from below the window shell: logging and the
// command handler.
#include <string>

#include "command/dispatch.hpp"

namespace marlune::app {

// Reads the log filter from the environment and logs the start line.
void start_logging();

// The command handler the window shell hands every page call to: the one
// command table.
bool handle_command(std::string name, std::string args_json, command::ReplyFn reply);

}  // namespace marlune::app
