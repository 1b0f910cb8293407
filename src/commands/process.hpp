#pragma once
// Process questions the pages ask: is the gateway tool there, which version
// does it report, is a port taken.

#include "app/command.hpp"

namespace marlune::process {

// Commands.
app::Reply get_brimhold_version(const app::Args& args);
app::Reply check_brimhold_installed(const app::Args& args);
app::Reply check_port_in_use(const app::Args& args);

}  // namespace marlune::process
