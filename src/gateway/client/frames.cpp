// Wire form of the gateway's frames and the strict readers for the ones the
// gateway sends.
#include <fmt/core.h>

#include <set>

#include "gateway/client/client.hpp"
#include "core/json_doc.hpp"

namespace marlune::gateway {

namespace {

// Reads one frame's text as the record T. Any key given twice at the top
// level is refused, listed or not (a parsed object would silently keep the
// later value); inside the values a doubled key keeps its later value.
template <class T>
Result<T> read_frame(std::string_view text) {
  auto root = json::detail::parse_text(text);
  if (!root) return std::move(root).take_err();
  if (root->kind == json::detail::TextNode::Kind::Object) {
    std::set<std::string_view> seen;
    for (const auto& key : root->keys)
      if (!seen.insert(key.text).second)
        return err(fmt::format("duplicate field `{}`{}", key.text, json::detail::at_position(text, key.after)));
  }
  T out{};
  if (auto st = rec::detail::decode_any(rec::detail::Node(*root, text), out); !st) return std::move(st).take_err();
  return out;
}

}  // namespace

Result<std::string> write_request(const WsRequest& req) {
  try {
    std::string out = R"({"type":)";
    out += nlohmann::json(req.type).dump();
    out += R"(,"id":)";
    out += nlohmann::json(req.id).dump();
    out += R"(,"method":)";
    out += nlohmann::json(req.method).dump();
    out += R"(,"params":)";
    auto params = json::try_compact(req.params);
    if (!params) return std::move(params).take_err();
    out += *params;
    out += "}";
    return out;
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

Result<WsResponse> read_response(std::string_view text) { return read_frame<WsResponse>(text); }

Result<WsEvent> read_event(std::string_view text) { return read_frame<WsEvent>(text); }

Result<ConnectChallenge> read_challenge(const json::Value& payload) { return rec::decode<ConnectChallenge>(payload); }

std::string gateway_error_text(const std::optional<json::Value>& error) {
  if (error && error->is_object()) {
    auto it = error->find("message");
    if (it != error->end() && it->is_string()) return it->get<std::string>();
  }
  return "未知错误";
}

}  // namespace marlune::gateway
