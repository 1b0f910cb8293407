#pragma once
// Where the gateway keeps its files.
#include <sys/types.h>

#include <string>

#include "core/result.hpp"

namespace marlune::gateway {

// "<home>/.brimhold", or the literal "~/.brimhold" without a home folder.
std::string get_gateway_home();
std::string get_config_file_path();
std::string join_config_file_path();
std::string get_env_file_path();

// Every write into the gateway folder comes through here first, whichever
// command happens to be the first one in a fresh home: the folder holds the
// gateway token and credentials, so a missing one is created 0700. An
// existing one keeps the mode its owner gave it. Errors are os_error_text.
Status ensure_gateway_home();
// Creates `dir` and its missing parents (`mode` for the ones it makes); when
// `dir` lies inside the gateway folder, a missing gateway folder is made
// first, as ensure_gateway_home does.
Status create_gateway_dirs(const std::string& dir, mode_t mode = 0777);

}  // namespace marlune::gateway
