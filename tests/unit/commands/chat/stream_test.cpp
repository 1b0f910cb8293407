/*
 * Tests send_chat_message against a fake gateway that replays scripted frames for chat.send, and
 * tests optimize_prompt on its own. The ChatStream fixture sets patient gateway timing and
 * installs an event sink that keeps only "chat-event" payloads. Teardown removes the sink, the
 * stored connection and the timing override. Each case sets timing and a connection before
 * sending, then drains the captured events and compares them, along with the reply JSON or the
 * error text. Events are drained after every send so that one case's events never show up in the
 * next.
 */
#include <gtest/gtest.h>

#include "command/command.hpp"
#include "commands/chat/chat.hpp"
#include "core/events.hpp"
#include "unit/gateway/client/test_support.hpp"

namespace marlune::chat {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::TempHome;

// Wraps fields under "respond", the step the fake answers chat.send with; ok and payload become
// the command's answer, or its refusal.
json respond(json fields) { return json{{"respond", std::move(fields)}}; }
json chat(json payload) { return json{{"event", "chat"}, {"payload", std::move(payload)}}; }
// Gateway-side delta: content is an array of typed parts, and only "text" parts carry text.
json delta(const std::string& text) {
  return chat({{"state", "delta"}, {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}});
}
json final_with(const std::string& text) {
  return chat({{"state", "final"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}});
}
// Page-side form of the same events: content is already a plain string and the role is dropped, so
// a delta("A") frame appears as ev_delta("A").
std::string ev_delta(const std::string& t) { return json{{"state", "delta"}, {"message", {{"content", t}}}}.dump(); }
std::string ev_final(const std::string& t) { return json{{"state", "final"}, {"message", {{"content", t}}}}.dump(); }

// A short idle limit, stored settings for the fake, and the events the page sees.
class ChatStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake always answers, so the waits for its frames keep room for a
    // slow, loaded machine; a case that waits for the idle limit shortens it.
    gateway::set_gateway_timing_for_tests(testing::kPatientTiming);
    // The lock lets take_events drain seen_ without racing a sink call; events with any other name
    // are dropped.
    events::set_sink([this](std::string_view name, std::string payload) {
      std::lock_guard lock(mutex_);
      if (name == "chat-event") seen_.push_back(std::move(payload));
    });
  }
  void TearDown() override {
    events::set_sink(nullptr);
    gateway::clear_gateway_connection();
    gateway::set_gateway_timing_for_tests(std::nullopt);
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    // Returns everything collected so far and leaves the list empty, so each call sees only events
    // since the previous drain.
    return std::exchange(seen_, {});
  }
  command::Reply send(const json& args) { return send_chat_message(command::Args("send_chat_message", args)); }

  TempHome home_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(ChatStream, Replies) {
  const json ok_run = respond({{"ok", true}, {"payload", {{"runId", "r1"}}}});
  struct Case {
    const char* name;
    json steps;
    std::vector<std::string> events;
    std::optional<std::string> content;  // nullopt: the command fails
    const char* error;                   // exact, or a prefix ending in ": "
    // Only the silence case sets this, so the other cases keep the patient idle limit.
    bool waits_out_the_idle_limit = false;
  };
  // No part is a text part (an image, a number, a string), so the delta carries empty text yet is
  // still forwarded as ev_delta("").
  const json image_only = chat({{"state", "delta"}, {"message", {{"content", {{{"type", "image"}}, 5, "x"}}}}});
  // Collected delta text wins over the final's own text: A and B then final "C" give content "AB".
  // A final's text is used only when no deltas came first. A thinking delta without "thinking" is
  // passed on with "".
  const Case cases[] = {
      {"deltas then a final with other text", {ok_run, delta("A"), delta("B"), final_with("C")},
       {ev_delta("A"), ev_delta("B"), ev_final("AB")}, "AB", ""},
      {"a final without deltas", {ok_run, final_with("C")}, {ev_final("C")}, "C", ""},
      {"an empty delta is still sent", {ok_run, image_only, final_with("C")}, {ev_delta(""), ev_final("C")}, "C", ""},
      {"thinking deltas are passed on, not collected",
       {ok_run, chat({{"state", "thinking_delta"}, {"thinking", "hm"}}), chat({{"state", "thinking_delta"}}), delta("A"),
        final_with("")},
       {json{{"state", "thinking_delta"}, {"thinking", "hm"}}.dump(),
        json{{"state", "thinking_delta"}, {"thinking", ""}}.dump(), ev_delta("A"), ev_final("A")},
       "A", ""},
      {"unknown states, other events and responses are ignored",
       {ok_run, chat({{"state", "aborted"}}), chat({{"state", 5}}), json{{"event", "tick"}, {"payload", {{"state", "final"}}}},
        respond({{"id", "x"}, {"ok", true}}), delta("A"), final_with("")},
       {ev_delta("A"), ev_final("A")}, "A", ""},
      {"an error without message", {ok_run, delta("A"), chat({{"state", "error"}})},
       {ev_delta("A"), json{{"state", "error"}, {"errorMessage", "聊天失败"}}.dump()}, std::nullopt, "聊天失败"},
      {"an error with message", {ok_run, chat({{"state", "error"}, {"errorMessage", "quota"}})},
       {json{{"state", "error"}, {"errorMessage", "quota"}}.dump()}, std::nullopt, "quota"},
      {"closed in the middle", {ok_run, delta("A"), {{"close", true}}}, {ev_delta("A")}, std::nullopt,
       "WebSocket 连接已关闭"},
      {"text that is not JSON", {ok_run, delta("A"), {{"text", "oops"}}}, {ev_delta("A")}, std::nullopt, "解析消息失败: "},
      {"silence after the answer", {ok_run, delta("A")}, {ev_delta("A")}, std::nullopt, "等待事件超时", true},
      // Events that overtake the answer to chat.send belong to the reply.
      {"events before the answer are kept", {delta("A"), delta("B"), ok_run, final_with("")},
       {ev_delta("A"), ev_delta("B"), ev_final("AB")}, "AB", ""},
      {"a whole reply before the answer", {delta("A"), final_with(""), ok_run}, {ev_delta("A"), ev_final("A")}, "A", ""},
      {"chat.send refused", {respond({{"ok", false}, {"error", {{"message", "busy"}}}})}, {}, std::nullopt, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Timing is reset for every case, because an earlier case may have shortened the idle limit to
    // 500 ms.
    gateway::GatewayTiming timing = testing::kPatientTiming;
    if (c.waits_out_the_idle_limit) timing.chat_idle_limit = std::chrono::milliseconds(500);
    gateway::set_gateway_timing_for_tests(timing);
    // A fresh fake per case, scripted with that case's steps for chat.send.
    FakeGateway fake(json{{"methods", {{"chat.send", c.steps}}}});
    gateway::set_gateway_connection(fake.url(), "");
    auto reply = send(json{{"sessionKey", "s1"}, {"message", "hi"}});
    EXPECT_EQ(take_events(), c.events);
    if (c.content) {
      // The reply is compared as a dumped string, so key order matters: content, runId, status.
      ASSERT_TRUE(reply.ok()) << reply.error();
      nlohmann::ordered_json expected;
      expected["content"] = *c.content;
      expected["runId"] = "r1";
      expected["status"] = "completed";
      EXPECT_EQ(*reply, expected.dump());
    } else {
      ASSERT_FALSE(reply.ok());
      const std::string expected = c.error;
      // A message such as the parse failure appends detail after ": ", so only the prefix is
      // pinned.
      if (expected.ends_with(": ")) EXPECT_TRUE(reply.error().starts_with(expected)) << reply.error();
      else EXPECT_EQ(reply.error(), expected);
    }
  }
}

TEST_F(ChatStream, RequestParameters) {
  // The answer has no runId, so the reply's runId must come from the idempotency key.
  FakeGateway fake(json{{"methods", {{"chat.send", {respond({{"ok", true}, {"payload", {{"status", "started"}}}}), final_with("ok")}}}}});
  gateway::set_gateway_connection(fake.url(), "");
  // full shows name mapped to file_name and content taken over url. url_only falls back to url for
  // content, with null mime_type and size. bare has neither, so content is null.
  const json full = {{"id", "a1"},        {"type", "image"}, {"mime_type", "image/png"}, {"name", "p.png"},
                     {"size", 3},         {"content", "data:,x"}, {"url", "file:///p.png"}};
  const json url_only = {{"id", "a2"}, {"type", "file"}, {"name", "d.txt"}, {"url", "file:///d.txt"}};
  const json bare = {{"id", "a3"}, {"type", "file"}, {"name", "e"}, {"size", nullptr}};
  struct Case {
    const char* name;
    json args;
    json expected_params;  // without idempotencyKey
  };
  const Case cases[] = {
      {"defaults", {{"message", ""}}, {{"sessionKey", "main"}, {"message", ""}, {"timeoutMs", 30000}}},
      {"empty attachment list sends no key", {{"sessionKey", "k"}, {"message", "m"}, {"attachments", json::array()}},
       {{"sessionKey", "k"}, {"message", "m"}, {"timeoutMs", 30000}}},
      {"attachments mapped", {{"message", "m"}, {"attachments", {full, url_only, bare}}, {"agentId", "a"}, {"modelId", "x"}},
       {{"sessionKey", "main"},
        {"message", "m"},
        {"timeoutMs", 30000},
        {"attachments",
         {{{"type", "image"}, {"mime_type", "image/png"}, {"file_name", "p.png"}, {"size", 3}, {"content", "data:,x"}},
          {{"type", "file"}, {"mime_type", nullptr}, {"file_name", "d.txt"}, {"size", nullptr}, {"content", "file:///d.txt"}},
          {{"type", "file"}, {"mime_type", nullptr}, {"file_name", "e"}, {"size", nullptr}, {"content", nullptr}}}}}},
  };
  size_t frame = 1;  // frame 0 is the connect request
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.args);
    ASSERT_TRUE(reply.ok()) << reply.error();
    take_events();
    const auto frames = fake.received();
    ASSERT_GT(frames.size(), frame);
    json params = json::parse(frames[frame])["params"];
    frame += 2;  // the next command opens a new connection: connect + chat.send
    // The key differs on every call, so it is removed before comparing and only its length is
    // checked.
    const std::string idempotency = params["idempotencyKey"];
    params.erase("idempotencyKey");
    EXPECT_EQ(params, c.expected_params);
    // Without a runId in the answer, the idempotency key stands in.
    EXPECT_EQ(json::parse(*reply)["runId"], idempotency);
    EXPECT_EQ(idempotency.size(), 36u);
  }
}

TEST_F(ChatStream, RefusedBeforeSending) {
  // The fake has no methods; every case must fail before any frame reaches it, which the last
  // check confirms.
  FakeGateway fake(json::object());
  struct Case {
    const char* name;
    bool stored;
    bool port_open;
    json args;
    const char* error;
  };
  // Checks run in this order: a closed port fails even with a stored connection, and a missing
  // connection fails even with the port open. Attachment validation is reached only when both
  // pass.
  const Case cases[] = {
      {"gateway down", true, false, {{"message", "m"}}, "Gateway 服务未运行，请先启动服务"},
      {"not connected", false, true, {{"message", "m"}}, "未连接到 Gateway，请先配置并连接"},
      {"attachment without name", true, true, {{"message", "m"}, {"attachments", {{{"id", "a"}, {"type", "t"}}}}},
       "invalid args `attachments` for command `send_chat_message`: missing field `name`"},
      {"negative size", true, true,
       {{"message", "m"}, {"attachments", {{{"id", "a"}, {"type", "t"}, {"name", "n"}, {"size", -1}}}}},
       "invalid args `attachments` for command `send_chat_message`: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway::clear_gateway_connection();
    if (c.stored) gateway::set_gateway_connection(fake.url(), "");
    // Port 1 stands for a closed port, so the reachability check fails.
    gateway::set_gateway_port_for_tests(c.port_open ? fake.port() : uint16_t(1));
    auto reply = send(c.args);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_TRUE(take_events().empty());
  }
  EXPECT_TRUE(fake.received().empty());
}

TEST(ChatPrompt, Optimize) {
  const std::string head = "请优化以下提示词，使其更加清晰、具体、结构化，并能获得更好的AI响应结果。\n\n原始提示词:\n";
  const std::string tail =
      "\n\n请直接输出优化后的提示词，不要包含任何解释或前缀。优化后的提示词应该:\n1. 清晰明确地表达用户意图\n2. "
      "包含必要的上下文信息\n3. 使用适当的格式和结构\n4. 避免歧义和模糊表达\n";
  // These sizes are UTF-8 byte counts; pinning them makes any edit to the template text fail here.
  EXPECT_EQ(head.size(), 126u);
  EXPECT_EQ(tail.size(), 242u);
  struct Case {
    std::string prompt;
    std::optional<std::string> error;
  };
  // Prompts made only of whitespace, including U+3000, are rejected. " a\n" is accepted and
  // embedded without trimming.
  const Case cases[] = {
      {"abc", std::nullopt}, {" a\n", std::nullopt}, {"", "提示词不能为空"}, {" ", "提示词不能为空"},
      {"\t\n\u3000", "提示词不能为空"},
  };
  for (const auto& c : cases) {
    auto reply = optimize_prompt(command::Args("optimize_prompt", json{{"prompt", c.prompt}}));
    if (c.error) {
      // On success this compares "" with the expected error, so the mismatch is reported instead
      // of error() being read on an ok reply.
      EXPECT_EQ(reply.ok() ? "" : reply.error(), *c.error);
    } else {
      ASSERT_TRUE(reply.ok());
      EXPECT_EQ(json::parse(*reply), json({{"optimized", head + c.prompt + tail}}));
    }
  }
}

}  // namespace
}  // namespace marlune::chat
