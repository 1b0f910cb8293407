#pragma once
// Where the gateway keeps its files.
#include <string>

namespace marlune::gateway {

// "<home>/.brimhold", or the literal "~/.brimhold" without a home folder.
std::string get_gateway_home();
std::string get_config_file_path();
std::string join_config_file_path();
std::string get_env_file_path();

}  // namespace marlune::gateway
