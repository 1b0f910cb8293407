#include "command/dispatch.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace marlune::command {
namespace {

std::mutex g_extra_mutex;
std::span<const Command> g_extra;

const Command* find_command(std::string_view name) {
  for (const Command& c : command_table()) {
    if (c.name == name) return &c;
  }
  std::lock_guard lock(g_extra_mutex);
  for (const Command& c : g_extra) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Decodes the arguments, runs the body and answers exactly once. Nothing a
// body throws may escape: the page must always get its answer.
void run(const Command& cmd, std::string name, std::string args_json, const ReplyFn& reply) {
  bool ok = false;
  std::string payload;
  try {
    json::Value object = json::Value::object();
    // A call without arguments may come as no text or null.
    if (!is_blank(args_json) && args_json != "null") {
      auto parsed = json::parse(args_json);
      if (!parsed) {
        payload = "invalid args for command `" + name + "`: " + parsed.error();
      } else if (!parsed->is_object()) {
        payload = "invalid args for command `" + name +
                  "`: expected a JSON object of arguments, got " + parsed->type_name();
      } else {
        object = std::move(*parsed);
      }
    }
    if (payload.empty()) {
      Reply r = cmd.body(Args(name, std::move(object)));
      ok = r.ok();
      payload = ok ? std::move(r).value() : std::move(r).error();
    }
  } catch (const std::exception& e) {
    ok = false;
    payload = "command `" + name + "` failed: " + e.what();
  } catch (...) {
    ok = false;
    payload = "command `" + name + "` failed";
  }
  reply(ok, std::move(payload));
}

}  // namespace

bool dispatch_command(std::string name, std::string args_json, ReplyFn reply) {
  const Command* cmd = find_command(name);
  if (!cmd) return false;
  if (cmd->kind == Kind::Sync) {
    run(*cmd, std::move(name), std::move(args_json), reply);
    return true;
  }
  // Every asynchronous call gets a thread of its own: commands may block for
  // minutes (installs, logins), and one slow call must never hold up another.
  // Nothing waits for the thread; it answers through the reply when done.
  try {
    std::thread([cmd, name, args_json = std::move(args_json), reply]() mutable {
      run(*cmd, std::move(name), std::move(args_json), reply);
    }).detach();
  } catch (const std::exception& e) {
    reply(false, "command `" + name + "` could not start: " + e.what());
  }
  return true;
}

void set_extra_commands_for_tests(std::span<const Command> commands) {
  std::lock_guard lock(g_extra_mutex);
  g_extra = commands;
}

}  // namespace marlune::command
