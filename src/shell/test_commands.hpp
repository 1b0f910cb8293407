#pragma once
// Commands that exist only for the end-to-end tests and benchmarks. They are
// answered only when MARLUNE_TEST_COMMANDS=1 is set at start-up and never
// appear in the application's command table.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // command/dispatch.hpp needs the whole of it

#include "command/dispatch.hpp"

namespace marlune::shell {

bool test_commands_enabled_from_env();

// True when `name` is a test command (it is then answered through `reply`).
//   __test_echo            (sync)  answers its arguments
//   __test_events_then_answer (async) emits `count` events named `event`
//                          with payload {"seq": i}, then answers {"sent": count}
//   __test_report          (sync)  writes "marlune-probe: <line> @<monotonic ns>" to stdout
bool dispatch_test_command(std::string_view name, const std::string& args_json, const command::ReplyFn& reply);

}  // namespace marlune::shell
