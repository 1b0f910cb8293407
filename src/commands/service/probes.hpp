#pragma once
// Process questions the pages ask: is the gateway tool there, which version
// does it report, is a port taken.

#include "command/command.hpp"

namespace marlune::service {

// Commands.
command::Reply get_brimhold_version(const command::Args& args);
command::Reply check_brimhold_installed(const command::Args& args);
command::Reply check_port_in_use(const command::Args& args);

}  // namespace marlune::service
