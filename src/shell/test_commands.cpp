/*
 * Test-only commands, turned on only when the MARLUNE_TEST_COMMANDS variable is exactly "1": an
 * echo, a timestamped report line on standard output, and a burst of events followed by an answer.
 * dispatch_test_command returns true when it has taken the name, and then answers through reply.
 * False leaves the name to other handlers.
 */
#include "shell/test_commands.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <time.h>

#include "core/events.hpp"

namespace marlune::shell {

bool test_commands_enabled_from_env() {
  const char* v = std::getenv("MARLUNE_TEST_COMMANDS");
  return v && std::strcmp(v, "1") == 0;
}

bool dispatch_test_command(std::string_view name, const std::string& args_json, const command::ReplyFn& reply) {
  if (name == "__test_echo") {
    reply(true, args_json);
    return true;
  }
  if (name == "__test_report") {
    // Parsing does not throw; text that is not valid JSON is not an object, so the line is empty.
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    std::string line = args.is_object() ? args.value("line", std::string()) : std::string();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The stamp is monotonic nanoseconds, so only differences between lines carry meaning; the
    // flush sends each line out at once.
    std::printf("marlune-probe: %s @%lld\n", line.c_str(), ts.tv_sec * 1000000000LL + ts.tv_nsec);
    std::fflush(stdout);
    reply(true, "null");
    return true;
  }
  if (name == "__test_events_then_answer") {
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    std::string event = args.is_object() ? args.value("event", std::string("test-event")) : "test-event";
    int count = args.is_object() ? args.value("count", 1) : 1;
    // The count is bounded before any thread starts; a count of 5 emits seq 0 to 4, then answers
    // {"sent":5}.
    if (count < 0 || count > 100000) {
      reply(false, "count out of range");
      return true;
    }
    // From a worker thread, like a streaming command.
    std::thread([event, count, reply] {
      for (int i = 0; i < count; ++i) events::emit(event, nlohmann::json{{"seq", i}}.dump());
      reply(true, nlohmann::json{{"sent", count}}.dump());
    }).detach();
    return true;
  }
  return false;
}

}  // namespace marlune::shell
