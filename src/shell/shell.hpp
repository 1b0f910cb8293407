#pragma once
// The window shell: one GTK window with one web view showing the embedded
// page, the command bridge and the page-side plug-ins. Nothing here exposes
// GTK or WebKit types; they stay in gtk_engine.cpp.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // command/dispatch.hpp needs the whole of it

#include "command/dispatch.hpp"
#include "core/result.hpp"
#include "shell/context.hpp"

namespace marlune::shell {

struct RunOptions {
  // Lets WebKitWebDriver drive the window.
  bool automation = false;
  // Test hooks, honoured only with `automation`:
  std::string picker_answers;  // each picker takes the next line of this file
  std::string open_log;        // addresses and paths are appended here instead of launched
  // Test-only commands and an extra script run after each page load (bench).
  bool test_commands = false;
  std::string probe_script;

  // From argv and the environment. Without --automation the two hook
  // variables are removed from the environment, so nothing in the process
  // (commands that run xdg-open included) acts on them.
  static RunOptions from(int argc, char** argv);
};

using CommandHandler = std::function<bool(std::string name, std::string args_json, command::ReplyFn reply)>;

class ShellBuilder {
 public:
  // Page-side plug-ins, in the order the page gets them.
  ShellBuilder& plugin(std::string_view name);
  // The one handler of the page's named commands. It returns false for an
  // unknown name; the shell then answers with the not-found error.
  ShellBuilder& command_handler(CommandHandler handler);
  ShellBuilder& options(RunOptions options);

  // Creates the window of the context and runs the event loop until the
  // window closes or the page ends the process. Ok: the exit status.
  Result<int> run(const AppContext& context);

 private:
  std::vector<std::string_view> plugins_;
  CommandHandler handler_;
  RunOptions options_;
};

// "command <name> not found"
std::string command_not_found_error(std::string_view name);

}  // namespace marlune::shell
