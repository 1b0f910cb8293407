#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "command/command.hpp"

namespace marlune::command {

enum class Kind { Sync, Async };
using Body = Reply (*)(const Args&);

struct Command {
  std::string_view name;
  Kind kind;
  Body body;
};

// The one table of every command the page may call (src/app/command_table.cpp).
std::span<const Command> command_table();

// ok: payload is the answer as JSON text. !ok: payload is the error text.
using ReplyFn = std::function<void(bool ok, std::string payload)>;

// Looks `name` up exactly. Not found: returns false and leaves the reply to
// the caller. Synchronous commands answer before this returns; asynchronous
// ones run on their own thread and answer later (reply is called from that
// thread). `args_json` is the JSON text of the arguments object.
bool dispatch_command(std::string name, std::string args_json, ReplyFn reply);

// Tests register stand-in commands here; they are looked up after the table.
// The span must outlive every dispatch that may see it.
void set_extra_commands_for_tests(std::span<const Command> commands);

}  // namespace marlune::command
