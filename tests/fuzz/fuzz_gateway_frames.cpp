// The frames the gateway sends, as the client reads them. Any text is either
// refused with a message or read; a frame that is read is a record (an object,
// or the array of its fields) the generic reader agrees with, and what it carries (a challenge, an error)
// reads without crashing. The request writer, given any params the generic
// reader produced and any id and method, writes one line that reads back to
// the same request, or fails only on a text that is not UTF-8.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "gateway/client/client.hpp"

namespace {

using namespace marlune;

// A record reads from an object or from the array of its fields in order.
const json::Value& field(const json::Value& frame, const char* key, size_t index) {
  return frame.is_object() ? frame.at(key) : frame.at(index);
}

void read_frames(std::string_view text) {
  auto generic = json::parse(text);

  auto response = gateway::read_response(text);
  if (!response) {
    fuzz::check(!response.error().empty(), "a refused response says why");
  } else {
    fuzz::check(generic.ok() && (generic->is_object() || generic->is_array()), "a response read is a JSON record");
    fuzz::check(field(*generic, "type", 0) == response->type, "the response's type is the frame's");
    // The gateway's own message when it sent a text one (an empty one stays
    // empty), "未知错误" otherwise.
    const std::optional<json::Value>& error = response->error;
    const bool has_message = error && error->is_object() && error->contains("message") && (*error)["message"].is_string();
    fuzz::check(gateway::gateway_error_text(error) ==
                    (has_message ? (*error)["message"].get<std::string>() : std::string("未知错误")),
                "an error's text is its message, or 未知错误 without one");
  }

  auto event = gateway::read_event(text);
  if (!event) {
    fuzz::check(!event.error().empty(), "a refused event says why");
  } else {
    fuzz::check(generic.ok() && (generic->is_object() || generic->is_array()), "an event read is a JSON record");
    const json::Value& payload = field(*generic, "payload", 2);
    fuzz::check(field(*generic, "event", 1) == event->event, "the event's name is the frame's");
    fuzz::check(payload == event->payload, "the event's payload is the frame's");
    auto challenge = gateway::read_challenge(event->payload);
    if (!challenge) fuzz::check(!challenge.error().empty(), "a refused challenge says why");
    else fuzz::check(field(payload, "nonce", 0) == challenge->nonce, "the challenge's nonce is the payload's");
  }
}

// The input is split at its first two NUL bytes: id, method, params text.
void write_request(std::string_view text) {
  const size_t first = text.find('\0');
  if (first == std::string_view::npos) return;
  const size_t second = text.find('\0', first + 1);
  if (second == std::string_view::npos) return;
  gateway::WsRequest req;
  req.id = std::string(text.substr(0, first));
  req.method = std::string(text.substr(first + 1, second - first - 1));
  auto params = json::parse(text.substr(second + 1));
  if (!params) return;
  req.params = *params;

  auto line = gateway::write_request(req);
  if (!line) {
    fuzz::check(!text::is_valid_utf8(req.id) || !text::is_valid_utf8(req.method),
                "writing fails only on a text that is not UTF-8");
    return;
  }
  fuzz::check(line->find('\n') == std::string::npos, "a request is one line");
  auto back = json::parse(*line);
  fuzz::check(back.ok(), "a written request reads back");
  const json::Value expected = {{"type", "req"}, {"id", req.id}, {"method", req.method}, {"params", req.params}};
  fuzz::check(*back == expected, "a written request reads back to the same request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_frames(text);
  write_request(text);
  return 0;
}
