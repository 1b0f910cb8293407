// Chat commands: the connection settings the chat page stores and clears.
#include "commands/chat/chat.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "gateway/client/client.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "core/text.hpp"

namespace marlune::chat {

command::Reply connect_gateway(const command::Args& args) {
  // The config is decoded by the GatewayConnectConfig record rules; a decode error is returned
  // unchanged as the reply.
  auto config = args.get<GatewayConnectConfig>("config");
  if (!config) return std::move(config).take_err();

  log::info(kLogTarget, "[聊天] 连接 Gateway: {}", mask::loggable_url(config->url));
  if (!gateway::is_gateway_port_listening()) {
    log::warn(kLogTarget, "[聊天] Gateway 服务未运行 (端口 {} 未监听)", gateway::gateway_port());
    return command::answer_json(json::Value{{"success", false}});
  }
  gateway::set_gateway_connection(config->url, config->token);
  log::info(kLogTarget, "[聊天] ✓ Gateway 连接配置已保存");
  return command::answer_json(json::Value{{"success", true}});
}

command::Reply disconnect_gateway(const command::Args&) {
  log::info(kLogTarget, "[聊天] 断开 Gateway 连接");
  gateway::clear_gateway_connection();
  return command::answer_null();
}

command::Reply check_gateway_status(const command::Args&) {
  log::info(kLogTarget, "[聊天] 检查 Gateway 状态...");
  const bool running = gateway::is_gateway_port_listening();
  const bool connected = gateway::is_gateway_connected();
  log::info(kLogTarget, "[聊天] Gateway 状态: running={}, connected={}", running, connected);
  return command::answer_json(json::Value{{"running", running}, {"connected", connected}});
}

}  // namespace marlune::chat

// ---------------------------------------------------------------------------
// Sending a message and streaming the reply

namespace marlune::chat {

namespace {


// An absent value becomes JSON null, so the key is still present in the attachment object.
json::Value optional_json(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// The texts of the reply pieces: every element of message.content that is an
// object with a text `text`, whatever its own type says.
std::string delta_text(const json::Value& payload) {
  std::string out;
  auto message = payload.find("message");
  // A missing or non-object message, or content that is not an array, gives "". Example: content
  // [{"type":"text","text":"Hi"},{"text":" there"}] gives "Hi there".
  if (message == payload.end() || !message->is_object()) return out;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return out;
  for (const auto& part : *content)
    if (auto text = json::string_field(&part, "text")) out += *text;
  return out;
}

// The payload is sent as compact JSON text under the event name chat-event.
void emit_chat_event(const json::Value& payload) { events::emit("chat-event", json::compact(payload)); }

// The state of one streamed reply.
struct Reply {
  // Holds all delta pieces joined in order.
  std::string text;
  // Set by a final or error state; it ends the read loop in send_chat_message.
  bool done = false;
  std::optional<std::string> error;
};

// Applies one frame of the stream; anything that is not a chat event with a
// state is ignored.
void apply_frame(const json::Value& frame, Reply& reply) {
  if (!frame.is_object() || json::string_field(&frame, "type") != "event" || json::string_field(&frame, "event") != "chat") return;
  auto payload_it = frame.find("payload");
  // A state that is not a string reads as "" and matches no branch, so the frame is ignored and
  // done stays false.
  if (payload_it == frame.end() || !payload_it->is_object() || !payload_it->contains("state")) return;
  const json::Value& payload = *payload_it;
  const std::string state = json::string_field(&payload, "state").value_or("");
  if (state == "delta") {
    std::string piece = delta_text(payload);
    reply.text += piece;
    // Only the new piece is forwarded, not the text gathered so far.
    emit_chat_event(json::Value{{"state", "delta"}, {"message", {{"content", piece}}}});
  } else if (state == "thinking_delta") {
    // Thinking text is forwarded but never added to reply.text.
    emit_chat_event(json::Value{{"state", "thinking_delta"}, {"thinking", json::string_field(&payload, "thinking").value_or("")}});
  } else if (state == "final") {
    reply.done = true;
    // The final payload's own content is used only when no delta arrived. Example: deltas "Hel"
    // and "lo" followed by a final carrying "Hello" leave "Hello", not "HelloHello".
    if (reply.text.empty()) reply.text += delta_text(payload);
    emit_chat_event(json::Value{{"state", "final"}, {"message", {{"content", reply.text}}}});
  } else if (state == "error") {
    reply.done = true;
    // Without an errorMessage string a default text is used. The same text is emitted and stored,
    // and send_chat_message returns it as the command error.
    std::string text = json::string_field(&payload, "errorMessage").value_or("聊天失败");
    emit_chat_event(json::Value{{"state", "error"}, {"errorMessage", text}});
    reply.error = std::move(text);
  }
}

}  // namespace

json::Value to_gateway_attachments(const std::vector<ChatAttachment>& attachments) {
  json::Value list = json::Value::array();
  for (const auto& a : attachments) {
    // When content is present, url is dropped; when neither is present, content is null. The
    // attachment id is not sent.
    json::Value content = a.content ? json::Value(*a.content) : optional_json(a.url);
    list.push_back(json::Value{{"type", a.type},
                               {"mime_type", optional_json(a.mime_type)},
                               {"file_name", a.name},
                               {"size", a.size ? json::Value(*a.size) : json::Value(nullptr)},
                               {"content", std::move(content)}});
  }
  return list;
}

command::Reply send_chat_message(const command::Args& args) {
  // Each optional argument is decoded in turn. A decode failure returns at once; an absent
  // argument becomes an empty optional.
  auto session_key = args.get_opt<std::string>("sessionKey");
  if (!session_key) return std::move(session_key).take_err();
  auto message = args.get<std::string>("message");
  if (!message) return std::move(message).take_err();
  auto attachments = args.get_opt<std::vector<ChatAttachment>>("attachments");
  if (!attachments) return std::move(attachments).take_err();
  auto agent_id = args.get_opt<std::string>("agentId");
  if (!agent_id) return std::move(agent_id).take_err();
  auto model_id = args.get_opt<std::string>("modelId");
  if (!model_id) return std::move(model_id).take_err();

  log::info(kLogTarget, "[聊天] 发送消息: session={}, agent={}, model={}", text::some_none(*session_key), text::some_none(*agent_id),
            text::some_none(*model_id));
  log::debug(kLogTarget, "[聊天] 消息内容: {}", *message);
  if (*attachments) log::debug(kLogTarget, "[聊天] 附件数量: {}", (*attachments)->size());

  // Unlike the session listing, a gateway that is down or not connected is an error here, not an
  // empty answer.
  if (!gateway::is_gateway_port_listening()) {
    log::error(kLogTarget, "[聊天] Gateway 服务未运行");
    return err("Gateway 服务未运行，请先启动服务");
  }
  if (!gateway::is_gateway_connected()) {
    log::error(kLogTarget, "[聊天] 未连接到 Gateway");
    return err("未连接到 Gateway，请先配置并连接");
  }
  const std::string key = session_key->value_or("main");
  // A new key is made for each call. It also serves as the runId when the answer to chat.send has
  // none.
  const std::string idempotency_key = gateway::new_uuid_v4();
  auto socket = gateway::get_gateway_connection();
  if (!socket) return std::move(socket).take_err();

  json::Value params = {{"sessionKey", key}, {"message", *message}, {"idempotencyKey", idempotency_key},
                        {"timeoutMs", 30000}};
  // The attachments key is sent only for a present, non-empty list.
  if (*attachments && !(*attachments)->empty()) params["attachments"] = to_gateway_attachments(**attachments);
  // Chat events may overtake the answer to chat.send; they belong to this
  // reply and are applied before anything read later.
  std::vector<json::Value> early;
  auto response = gateway::send_gateway_request(*socket, "chat.send", params, &early);
  if (!response) return std::move(response).take_err();
  const std::optional<std::string> run_id = json::string_field(&*response, "runId");

  Reply reply;
  // Early frames are applied in their arrival order; once one of them finishes the reply, the rest
  // are dropped.
  for (const auto& frame : early) {
    if (reply.done) break;
    apply_frame(frame, reply);
  }
  const auto idle_limit = gateway::gateway_timing().chat_idle_limit;
  auto last_activity = std::chrono::steady_clock::now();
  while (!reply.done) {
    // The idle time counts from the last frame received, not from the start. Any frame, even one
    // apply_frame ignores, resets it.
    if (std::chrono::steady_clock::now() - last_activity >= idle_limit) return err("等待事件超时");
    auto frame = gateway::read_gateway_frame(*socket);
    if (!frame) return std::move(frame).take_err();
    // An empty read carries no frame, so it does not count as activity.
    if (!*frame) continue;
    last_activity = std::chrono::steady_clock::now();
    apply_frame(**frame, reply);
  }
  if (reply.error) return err(*reply.error);

  log::info(kLogTarget, "[聊天] ✓ 消息已处理: runId={}", text::some_none(run_id));
  // Ordered keeps the keys in the order content, runId, status.
  json::Ordered result;
  result["content"] = reply.text;
  result["runId"] = run_id.value_or(idempotency_key);
  result["status"] = "completed";
  return command::answer_json(result);
}

// ---------------------------------------------------------------------------
// Prompt optimisation

command::Reply optimize_prompt(const command::Args& args) {
  auto prompt = args.get<std::string>("prompt");
  if (!prompt) return std::move(prompt).take_err();
  // A prompt of only whitespace is rejected, but a prompt that passes is embedded untrimmed.
  if (text::trim(*prompt).empty()) return err("提示词不能为空");
  // The wrapped instruction text is built locally, with no gateway call, and returned as
  // optimized.
  std::string optimized =
      "请优化以下提示词，使其更加清晰、具体、结构化，并能获得更好的AI响应结果。\n\n原始提示词:\n";
  optimized += *prompt;
  optimized +=
      "\n\n请直接输出优化后的提示词，不要包含任何解释或前缀。优化后的提示词应该:\n"
      "1. 清晰明确地表达用户意图\n"
      "2. 包含必要的上下文信息\n"
      "3. 使用适当的格式和结构\n"
      "4. 避免歧义和模糊表达\n";
  return command::answer_json(json::Value{{"optimized", optimized}});
}

}  // namespace marlune::chat
