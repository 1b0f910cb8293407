#pragma once
// Events pushed to the page ("chat-event", "update-download-progress").
// emit() may be called from any thread. The shell delivers events and command
// answers through one ordered queue, so an event emitted before a command
// answers reaches the page before that answer.
#include <functional>
#include <string>
#include <string_view>

namespace marlune::events {

using Sink = std::function<void(std::string_view name, std::string payload_json)>;

// Installed by the window shell at start-up, or by tests.
void set_sink(Sink sink);
void emit(std::string_view name, std::string payload_json);

}  // namespace marlune::events
