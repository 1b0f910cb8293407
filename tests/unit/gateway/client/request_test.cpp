/*
 * Tests send_gateway_request and the frame readers against the fake gateway, which is driven by
 * scenario JSON written for each test. ResponseMatching sets each row's timing, then opens a fresh
 * fake and connection, and checks which incoming frames count as the answer. The other tests check
 * the request frame's form and that a socket survives a failed request. They also check how single
 * frames are read and reported up to and after the close.
 */
#include <gtest/gtest.h>

#include "unit/gateway/client/test_support.hpp"

namespace marlune::gateway {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::TempHome;

// Wraps an answer's fields into the step form the fake's scenario uses.
json respond(json fields) { return json{{"respond", std::move(fields)}}; }

TEST(GatewayRequest, ResponseMatching) {
  TempHome home;
  // Short limits only for the rows that wait for one to pass; each row sets
  // its own, and the guard puts the defaults back when the test ends.
  testing::PatientTimeLimits limits;
  // The second and third fields are the request and open limits, as kPatientTiming's member names
  // show; short_limits cuts the request limit to 4 s for rows that expect a timeout.
  const GatewayTiming short_limits{std::chrono::milliseconds(1000), std::chrono::milliseconds(4000),
                                   std::chrono::milliseconds(2000)};
  // Only the first field is short: the row that sleeps 2500 ms outlasts it about twice before its
  // answer, yet stays far inside the patient request limit, so empty waits must not end the
  // request.
  const GatewayTiming short_waits{std::chrono::milliseconds(1000), testing::kPatientTiming.request_limit,
                                  testing::kPatientTiming.open_limit};
  struct Case {
    const char* name;
    json steps;
    std::optional<json> value;  // nullopt: an error is expected
    const char* error;
    GatewayTiming timing = testing::kPatientTiming;
  };
  // An event frame, repeated in several rows to show that events never end the wait for the
  // answer.
  const json chat_event = {{"event", "chat"}, {"payload", {{"state", "delta"}}}};
  // A failure without an error object gets a fixed message, and an absent ok still counts as
  // failure. In the last row, 100 rounds of an event plus a 50 ms sleep take at least 5000 ms,
  // past short_limits' 4000 ms, so the timeout shows events do not restart the deadline.
  const Case cases[] = {
      {"answer to another id is skipped",
       {respond({{"id", "other"}, {"ok", true}, {"payload", 1}}), respond({{"ok", true}, {"payload", 2}})}, json(2), ""},
      {"right id but not a response",
       {respond({{"type", "resp"}, {"ok", true}, {"payload", 1}}), respond({{"ok", true}, {"payload", 2}})}, json(2), ""},
      {"response without id", {respond({{"id", "$omit"}, {"ok", true}, {"payload", 1}}), respond({{"ok", true}, {"payload", 2}})},
       json(2), ""},
      {"undecodable frames are skipped",
       {{{"text", "garbage"}}, {{"text", R"({"type":"res","id":5})"}}, respond({{"ok", true}, {"payload", 3}})}, json(3), ""},
      {"events are skipped", {chat_event, chat_event, respond({{"ok", true}, {"payload", 4}})}, json(4), ""},
      {"binary and ping are skipped", {{{"binary", "x"}}, {{"ping", true}}, respond({{"ok", true}, {"payload", 5}})}, json(5), ""},
      {"answer after several empty waits", {{{"sleepMs", 2500}}, respond({{"ok", true}, {"payload", 6}})}, json(6), "", short_waits},
      {"missing payload gives an empty object", {respond({{"ok", true}})}, json::object(), ""},
      {"null payload gives an empty object", {respond({{"ok", true}, {"payload", nullptr}})}, json::object(), ""},
      {"array payload", {respond({{"ok", true}, {"payload", {1, 2}}})}, json{1, 2}, ""},
      // Told apart by the decoded type, so a payload quoting an event is
      // still the answer.
      {"payload quoting an event", {respond({{"ok", true}, {"payload", {{"type", "event"}}}})}, json{{"type", "event"}}, ""},
      {"failure with message", {respond({{"ok", false}, {"error", {{"message", "boom"}}}})}, std::nullopt, "boom"},
      {"failure without error", {respond({{"ok", false}})}, std::nullopt, "未知错误"},
      {"ok absent", {respond({{"error", {{"message", "nope"}}}})}, std::nullopt, "nope"},
      {"close frame", {{{"close", true}}}, std::nullopt, "WebSocket 连接已关闭"},
      {"connection dropped", {{{"drop", true}}}, std::nullopt, "WebSocket 连接已关闭"},
      {"silence", json::array(), std::nullopt, "等待响应超时", short_limits},
      {"a frame the socket cannot read", {{{"badUtf8", true}}}, std::nullopt, "WebSocket 错误: "},
      {"events do not extend the limit", {{{"repeat", 100}, {"steps", {chat_event, {{"sleepMs", 50}}}}}}, std::nullopt,
       "等待响应超时", short_limits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Timing is set before the fake and socket exist, so the opening handshake also runs under the
    // row's limits.
    gateway::set_gateway_timing_for_tests(c.timing);
    FakeGateway fake(json{{"methods", {{"test.method", c.steps}}}});
    auto socket = open_gateway_connection(fake.url(), "");
    ASSERT_TRUE(socket.ok()) << socket.error();
    auto result = send_gateway_request(*socket, "test.method", json{{"k", "v"}});
    if (c.value) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      const std::string expected = c.error;
      // Expected texts ending in ": " are prefixes, since the detail after them comes from the
      // socket layer.
      if (expected.ends_with(": ")) EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
      else EXPECT_EQ(result.error(), expected);
    }
  }
}

TEST(GatewayRequest, RequestFrameAndReuseAfterFailure) {
  TempHome home;
  testing::PatientTimeLimits limits;
  // The first method only fails. sessions.list is answered from the scenario's sessions list, so
  // its success shows the same socket still serves requests after an error answer.
  FakeGateway fake(json{{"methods", {{"first", {respond({{"ok", false}, {"error", {{"message", "no"}}}})}}}},
                        {"sessions", {{{"key", "k1"}}}}});
  auto socket = open_gateway_connection(fake.url(), "");
  ASSERT_TRUE(socket.ok()) << socket.error();
  EXPECT_EQ(send_gateway_request(*socket, "first", json{{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}).error(), "no");
  auto listed = send_gateway_request(*socket, "sessions.list", json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ((*listed)["sessions"][0]["key"], "k1");

  // The first recorded frame was sent while opening the connection; frames[1] and frames[2] are
  // the two requests.
  const auto frames = fake.received();
  ASSERT_EQ(frames.size(), 3u);
  const json first = json::parse(frames[1]);
  // The request is compact JSON with keys sorted at every level: params come out as a before b and
  // y before z, though they were given otherwise. The id is read from the frame itself because it
  // is generated.
  EXPECT_EQ(frames[1], R"({"type":"req","id":")" + first["id"].get<std::string>() +
                           R"(","method":"first","params":{"a":{"y":2,"z":1},"b":1}})");
  // Each request gets its own id.
  EXPECT_NE(first["id"], json::parse(frames[2])["id"]);
}

TEST(GatewayRequest, FrameReading) {
  TempHome home;
  testing::PatientTimeLimits limits;
  // The pause outlasts the empty-handed wait below even when a loaded
  // machine stalls the test between connecting and waiting.
  FakeGateway fake(json{{"afterConnect",
                         {{{"sleepMs", 1500}}, {{"ping", true}}, {{"text", "hello"}}, {{"ping", true}},
                          {{"send", {{"a", 1}}}}, {{"binary", "b"}}, {{"close", true}}}}});
  auto socket = open_gateway_connection(fake.url(), "");
  ASSERT_TRUE(socket.ok()) << socket.error();

  // A wait that ends empty-handed takes nothing away from the next one.
  EXPECT_EQ(socket->wait_frame(std::chrono::milliseconds(20)).kind, FrameOutcome::Kind::Timeout);
  EXPECT_EQ(socket->wait_frame(std::chrono::milliseconds(5000)).kind, FrameOutcome::Kind::Ping);

  struct Step {
    const char* name;
    std::optional<json> value;  // the frame's JSON
    const char* error;          // non-empty: an error starting with this
  };
  // read_gateway_frame returns an error for text that is not JSON and an empty value for ping,
  // binary and the first close frame. It returns the parsed object for JSON, and the closed error
  // on every read after the close.
  const Step steps[] = {
      {"text that is not JSON", std::nullopt, "解析消息失败: "},
      {"ping gives nothing", std::nullopt, ""},
      {"a JSON frame", json{{"a", 1}}, ""},
      {"binary gives nothing", std::nullopt, ""},
      {"the close frame once", std::nullopt, ""},
      {"then the end", std::nullopt, "WebSocket 连接已关闭"},
      {"and again", std::nullopt, "WebSocket 连接已关闭"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto got = read_gateway_frame(*socket);
    // An empty error string means success is expected.
    if (*s.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().starts_with(s.error)) << got.error();
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, s.value);
    }
  }
  // Sending on the ended connection fails instead of hanging.
  auto late = send_gateway_request(*socket, "sessions.list", json::object());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().starts_with("发送请求失败: ")) << late.error();
}

}  // namespace
}  // namespace marlune::gateway
