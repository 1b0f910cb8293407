/*
 * Sets up logging from the environment, then hands each page call to the command dispatcher,
 * passing name, arguments and reply on unchanged.
 */
#include "app/startup.hpp"

#include <utility>

#include "core/log.hpp"

namespace marlune::app {

void start_logging() {
  log::init_from_env();
  log::info(log::kMain, "🐚 Marlune 启动");
}

bool handle_command(std::string name, std::string args_json, command::ReplyFn reply) {
  return command::dispatch_command(std::move(name), std::move(args_json), std::move(reply));
}

}  // namespace marlune::app
