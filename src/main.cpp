// Marlune's entry point: logging, the window shell with its page-side
// plug-ins, the command handler, the application context, then the event
// loop until the window closes.
#include <nlohmann/json.hpp>  // command/dispatch.hpp needs the whole of it
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "app/automation.hpp"
#include "app/startup.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace {

struct ContextJob {
  marlune::Result<marlune::shell::AppContext> result = marlune::err("not built");
};

void* build_context_thread(void* p) {
  static_cast<ContextJob*>(p)->result = marlune::shell::build_context();
  return nullptr;
}

[[noreturn]] void fatal(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace marlune;
  app::start_logging();

  shell::ShellBuilder builder;
  builder.plugin("shell").plugin("fs").plugin("process").plugin("notification").plugin("dialog").plugin("opener");
  builder.command_handler(&app::handle_command);
  auto options = shell::RunOptions::from(argc, argv);
  // Automated runs drive the app against stand-ins.
  if (options.automation) app::apply_test_hooks_from_env();
  builder.options(options);

  // The context is built on a thread of its own with a large stack, and the
  // main thread waits for it.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("failed to spawn the application context thread", std::to_string(rc));
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the generated application context failed during creation", job.result.error());

  auto status = builder.run(*job.result);
  if (!status) fatal("error while running the application", status.error());
  // Command threads may still be running; end without tearing down statics
  // underneath them.
  std::fflush(nullptr);
  std::_Exit(*status);
}
