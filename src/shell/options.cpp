#include <cstdlib>
#include <cstring>

#include "shell/shell.hpp"
#include "shell/test_commands.hpp"

namespace marlune::shell {
namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string command_not_found_error(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

RunOptions RunOptions::from(int argc, char** argv) {
  RunOptions o;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
  if (o.automation) {
    o.picker_answers = env_text("MARLUNE_PICKER_ANSWERS");
    o.open_log = env_text("MARLUNE_OPEN_LOG");
  } else {
    // The hooks exist only for automated runs. Dropping them here also keeps
    // command code that hands paths to xdg-open, and every child process,
    // from seeing them in a normal run.
    unsetenv("MARLUNE_PICKER_ANSWERS");
    unsetenv("MARLUNE_OPEN_LOG");
  }
  o.test_commands = test_commands_enabled_from_env();
  if (o.test_commands) o.probe_script = env_text("MARLUNE_TEST_PROBE");
  return o;
}

}  // namespace marlune::shell
