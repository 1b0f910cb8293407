#pragma once
// The page-side plug-ins: events, dialogs, file system, opener, shell,
// notifications, process control and the core modules. Each call is checked
// against the grants and scopes (grants.hpp) before it runs. What needs the
// desktop (pickers, launching, ending the process) goes through `Desktop`, so
// the plug-ins hold no GTK code and tests can drive them with a fake. Each
// plug-in has its own file in src/shell/plugins/.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command/dispatch.hpp"
#include "core/result.hpp"
#include "shell/grants.hpp"

namespace marlune::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, "*" for all
};

struct PickRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { Message, Ask, Confirm };

class Desktop {
 public:
  virtual ~Desktop() = default;
  // `done` gets the chosen paths; none means cancelled.
  virtual void pick(const PickRequest& req, std::function<void(std::vector<std::string>)> done) = 0;
  virtual void message(MessageKind kind, const std::string& title, const std::string& text,
                       std::function<void(bool)> done) = 0;
  // Hands an address or a path to the desktop's default handler.
  virtual Status open(const std::string& target) = 0;
  virtual Status reveal(const std::string& path) = 0;
  // Shows a desktop notification.
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  virtual void exit(int code) = 0;
  virtual void relaunch() = 0;
  // Delivers an event to the page's own listeners.
  virtual void emit(const std::string& name, std::string payload_json) = 0;
};

// Identity the app module reports.
struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string shell_version;
};

class Plugins {
 public:
  Plugins(Desktop& desktop, Scopes scopes, AppInfo info);

  // `name` is "plugin:<plugin>|<op>". Answers exactly once through `reply`.
  void call(std::string_view name, const nlohmann::json& args, command::ReplyFn reply);

  static bool is_plugin_call(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

 private:
  void route(std::string_view name, const nlohmann::json& args, const command::ReplyFn& reply);

  Desktop& desktop_;
  Scopes scopes_;
  AppInfo info_;
  // Filled by the dialog plug-in, read by the fs plug-in; both run on the
  // window's thread.
  PickedPaths picked_;
};

std::string not_supported_error(std::string_view plugin, std::string_view op);

// Standard base64 (with padding), used for file bytes on the bridge.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// Appends one line to the open log that stands in for the desktop in tests.
Status append_line(const std::string& file, std::string_view line);
// Takes the first line out of the picker answers file. nullopt: no answer left.
Result<std::optional<std::string>> take_first_line(const std::string& file);

}  // namespace marlune::shell
