#pragma once
// The gateway's command-line tool, `brimhold`: the places it may be installed
// (fixed folders, npm and the Node.js version managers), the token every run
// of it receives, and running it. Runs go through core/process and log under
// the runner's target, so a filter on the runner still shows them.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace marlune::gateway {

// The token handed to every gateway run as BRIMHOLD_GATEWAY_TOKEN:
// MARLUNE_GATEWAY_TOKEN when set and not empty, else the shipped default.
// Never logged.
std::string exported_gateway_token();

// The tool's path, or the bare name when only `which` finds it; searched
// afresh on every call.
std::optional<std::string> find_gateway_cli();

// Captured stdout (lossy UTF-8, untrimmed) or the failure text.
Result<std::string> run_gateway_cli(const std::vector<std::string>& args);

}  // namespace marlune::gateway
