#include "core/events.hpp"

#include <mutex>

namespace marlune::events {
namespace {
std::mutex g_mu;
Sink g_sink;
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}

void emit(std::string_view name, std::string payload_json) {
  // The sink is called under the lock so that two threads emitting at once
  // still hand their events to the shell's queue one after the other.
  std::lock_guard lk(g_mu);
  if (g_sink) g_sink(name, std::move(payload_json));
}

}  // namespace marlune::events
