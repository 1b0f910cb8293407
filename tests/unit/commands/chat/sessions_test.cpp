/*
 * Exercises the chat session commands (list, create, patch, history and delete) against a
 * FakeGateway that answers with canned data or per-method scripted replies and records every frame
 * it receives. The fixture's use() stores the fake's URL and points the port probe at it,
 * gateway_down() points the probe at an unused port, and TearDown resets the stored pair, port and
 * timing so no test leaks state into the next. The request under test is the second frame the fake
 * records, so tests read its params from received() at index 1. Deletion tests build a sessions
 * store, transcripts and cron jobs under a TempHome and compare what is left, often byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "command/command.hpp"
#include "commands/chat/chat.hpp"
#include "commands/cron/cron.hpp"
#include "core/text.hpp"
#include "unit/gateway/client/test_support.hpp"

namespace marlune::chat {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::TempHome;

// Wraps reply fields as one scripted step, the form each list under the fake's "methods" takes;
// the fields carry ok plus payload or error.
json respond(json fields) { return json{{"respond", std::move(fields)}}; }

// Unix time in whole seconds, used to bracket the time embedded in the key of an offline-created
// session.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Stored settings for the fake and a short idle limit; the gateway counts as down
// when the probe looks at a port nobody uses.
class ChatSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake always answers, so the waits for its frames keep room for a
    // slow, loaded machine.
    gateway::set_gateway_timing_for_tests(testing::kPatientTiming);
  }
  // Undoes use(), gateway_down() and SetUp's timing alike, whichever path a test took, so the next
  // test starts with no stored pair and no port or timing override.
  void TearDown() override {
    gateway::clear_gateway_connection();
    gateway::set_gateway_port_for_tests(std::nullopt);
    gateway::set_gateway_timing_for_tests(std::nullopt);
  }
  // Both halves are needed: the probe must find the fake running and the stored pair must name it,
  // else commands answer as offline or not connected; the token is empty.
  static void use(const FakeGateway& fake) {
    gateway::set_gateway_connection(fake.url(), "");
    gateway::set_gateway_port_for_tests(fake.port());
  }
  // Port 1 sends commands down their offline paths; any stored pair is left as it is.
  static void gateway_down() { gateway::set_gateway_port_for_tests(uint16_t(1)); }
  // Turns a failed reply into {"error": message} so success and failure compare with one
  // EXPECT_EQ; parsing a success loses the answer's key order, which is why call_text exists.
  static json call(command::Reply (*body)(const command::Args&), const char* name, json args) {
    auto reply = body(command::Args(name, std::move(args)));
    if (!reply.ok()) return json{{"error", reply.error()}};
    return json::parse(*reply);
  }
  // The raw answer text, to check key order.
  static std::string call_text(command::Reply (*body)(const command::Args&), const char* name, json args) {
    auto reply = body(command::Args(name, std::move(args)));
    return reply.ok() ? *reply : "error: " + reply.error();
  }
  TempHome home_;
};

// Builds one expected session in the shape the commands answer with, the times and message count
// as unsigned numbers.
json summary(const char* key, const char* id, const char* title, json agent, json model, uint64_t created,
             uint64_t updated, uint32_t count) {
  return json{{"key", key},         {"id", id},           {"title", title},           {"agentId", agent},
              {"modelId", model},   {"createdAt", created}, {"updatedAt", updated}, {"messageCount", count}};
}

TEST_F(ChatSessions, ListMappingAndOrder) {
  // The mapping these entries test, read from the expected list: id is a text sessionId or else
  // the key (A's null sessionId and stray "id" give "A"); modelId wins over model; a missing
  // createdAt takes updatedAt and a missing updatedAt takes createdAt, while a non-integer or
  // negative createdAt becomes 0 (D, C); messageCount keeps its low 32 bits, so 4294967297 gives
  // 1; entries without a non-empty text key, and non-objects, are dropped.
  const json entries = json::parse(R"([
    {"key":"A","updatedAt":5,"sessionId":null,"id":"x"},
    {"key":"B","updatedAt":9,"displayName":"","agentId":"main","modelId":"p/m","model":"no","messageCount":4294967297},
    {"key":"C","updatedAt":5,"displayName":5,"title":"T","model":"m","createdAt":-3},
    {"key":"D","createdAt":1.5e3,"updatedAt":42},
    {"key":"E","sessionId":"sid","title":"TT","createdAt":7},
    {"key":""},{"key":null},{"key":5},{"title":"no key"},"text",3
  ])");
  FakeGateway fake(json{{"sessions", entries}});
  use(fake);
  const json expected = {{"sessions",
                          {summary("D", "D", "D", nullptr, nullptr, 0, 42, 0),
                           summary("B", "B", "", "main", "p/m", 9, 9, 1),
                           summary("E", "sid", "TT", nullptr, nullptr, 7, 7, 0),
                           summary("A", "A", "A", nullptr, nullptr, 5, 5, 0),
                           summary("C", "C", "C", nullptr, "m", 0, 5, 0)}}};
  // Sorted by updatedAt from newest, D's 42 first; A comes before C at the tie of 5. Titles: B's
  // empty displayName stays empty, C's non-text displayName gives its key although it carries a
  // title, and E without displayName takes its title "TT".
  EXPECT_EQ(call(get_sessions, "get_sessions", json::object()), expected);
  const std::string text = call_text(get_sessions, "get_sessions", json::object());
  // The parsed comparison ignores key order, so the raw text checks the order keys are written in,
  // which is not alphabetical: key, id, title, agentId, modelId, createdAt, updatedAt,
  // messageCount.
  EXPECT_TRUE(text.starts_with(
      R"({"sessions":[{"key":"D","id":"D","title":"D","agentId":null,"modelId":null,"createdAt":0,"updatedAt":42,"messageCount":0})"))
      << text;
  // The list request asks for up to 50 sessions, global ones included and unknown ones left out.
  const json sent = json::parse(fake.received()[1]);
  EXPECT_EQ(sent["params"], json::parse(R"({"includeGlobal":true,"includeUnknown":false,"limit":50})"));
}

TEST_F(ChatSessions, EmptyListsWhenTheGatewayCannotAnswer) {
  // sessions.list refuses and chat.history answers ok with a payload holding no messages, so the
  // last case covers both a refused request and a reply with no list.
  FakeGateway failing(json{{"methods",
                            {{"sessions.list", {respond({{"ok", false}, {"error", {{"message", "no"}}}})}},
                             {"chat.history", {respond({{"ok", true}, {"payload", {{"other", 1}}}})}}}}});
  struct Case {
    const char* name;
    bool stored;
    bool up;
    const char* url;  // nullptr: the fake's
  };
  const Case cases[] = {
      {"gateway down", true, false, nullptr},
      {"not connected", false, true, nullptr},
      {"handshake fails", true, true, "ws://127.0.0.1:1"},
      {"request fails or answers no list", true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway::clear_gateway_connection();
    // In the handshake case the probe still finds the fake running, but the stored URL points at
    // port 1, so connecting fails after the probe passes.
    if (c.stored) gateway::set_gateway_connection(c.url ? c.url : failing.url(), "");
    gateway::set_gateway_port_for_tests(c.up ? failing.port() : uint16_t(1));
    EXPECT_EQ(call(get_sessions, "get_sessions", json::object()), json({{"sessions", json::array()}}));
    json messages = call(get_session_messages, "get_session_messages", {{"sessionKey", "k"}});
    // get_sessions answers an empty list in all four cases; history does too except after a failed
    // handshake, where it reports an error.
    if (std::string(c.name) == "handshake fails") EXPECT_TRUE(messages.contains("error"));
    else EXPECT_EQ(messages, json({{"messages", json::array()}}));
  }
}

TEST_F(ChatSessions, Create) {
  const json full_entry = {{"key", "K"},   {"sessionId", "S"}, {"title", "T"},      {"agentId", "a"},
                           {"model", "mm"}, {"createdAt", 1},  {"updatedAt", 2}, {"messageCount", 3}};
  struct Case {
    const char* name;
    json args;
    json steps;
    const char* requested_agent;  // in the request's key and agentId
    json requested_model;
    json expected;  // "$ms" and "$s" in key/id/times stand for the request's time
  };
  // Each case scripts the single sessions.create reply. The first two show the fallbacks when the
  // reply's entry is empty or not an object: key and id are session-<ms>, the title is the
  // default, agentId and modelId echo only what the args gave (not the default main) and the times
  // come from the key; the third takes every field from the entry.
  const Case cases[] = {
      {"entry without fields", json::object(), {respond({{"ok", true}, {"payload", {{"entry", json::object()}}}})}, "main",
       nullptr, summary("session-$ms", "session-$ms", "新会话", nullptr, nullptr, 0, 0, 0)},
      {"no entry at all", {{"agentId", "x"}, {"modelId", "m"}}, {respond({{"ok", true}, {"payload", {{"entry", 5}}}})}, "x",
       "m", summary("session-$ms", "session-$ms", "新会话", "x", "m", 0, 0, 0)},
      {"everything from the entry", {{"agentId", ""}, {"modelId", "m"}},
       {respond({{"ok", true}, {"payload", {{"entry", full_entry}}}})}, "", "m", summary("K", "S", "T", "a", "mm", 1, 2, 3)},
      {"request refused", json::object(), {respond({{"ok", false}, {"error", {{"message", "nope"}}}})}, "main", nullptr,
       json{{"error", "nope"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway fake(json{{"methods", {{"sessions.create", c.steps}}}});
    use(fake);
    json answer = call(create_session, "create_session", c.args);
    const json params = json::parse(fake.received().at(1))["params"];
    const std::string key = params["key"];
    // The request key is agent:<agent>:session-<ms>, the agent defaulting to main and an empty
    // agentId kept empty, as in agent::session-<ms>.
    const std::string prefix = std::string("agent:") + c.requested_agent + ":session-";
    ASSERT_TRUE(key.starts_with(prefix)) << key;
    // The milliseconds are read back from the sent key, since the expected answer depends on the
    // moment of the request.
    const std::string ms = key.substr(prefix.size());
    EXPECT_EQ(params, json({{"agentId", c.requested_agent}, {"key", key}, {"model", c.requested_model}}));
    json expected = c.expected;
    if (expected.contains("key")) {
      for (const char* k : {"key", "id"})
        if (expected[k] == "session-$ms") expected[k] = "session-" + ms;
      // Only fallback answers take their times from the key: a key ending in 12345 ms gives
      // createdAt and updatedAt of 12 seconds. The refused case has no key and stays a plain
      // error.
      if (c.expected["key"] == "session-$ms") expected["createdAt"] = expected["updatedAt"] = std::stoull(ms) / 1000;
      expected = json{{"session", expected}};
    }
    EXPECT_EQ(answer, expected);
  }

  // Offline: a local session in whole seconds, nothing sent.
  gateway_down();
  const int64_t before = now_seconds();
  // Offline, create_session answers without sending anything, with a key of session-<seconds>
  // rather than milliseconds.
  json local = call(create_session, "create_session", {{"modelId", "m"}})["session"];
  const int64_t after = now_seconds();
  const std::string key = local["key"];
  ASSERT_TRUE(key.starts_with("session-"));
  // Skips the eight characters of "session-"; the seconds must fall between the two clock reads
  // taken around the call.
  const int64_t s = std::stoll(key.substr(8));
  EXPECT_GE(s, before);
  EXPECT_LE(s, after);
  EXPECT_EQ(local, summary(key.c_str(), key.c_str(), "新会话", nullptr, "m", uint64_t(s), uint64_t(s), 0));
}

TEST_F(ChatSessions, Patch) {
  const json entry = {{"key", "K"}, {"sessionId", "S"}, {"title", "T"}, {"agentId", "a"}, {"model", "em"},
                      {"createdAt", 1}, {"updatedAt", 2}, {"messageCount", 3}};
  struct Case {
    const char* name;
    json args;
    json payload;
    json expected_params;
    json expected;
  };
  // The reply's resolved model overrides the entry's model only when it is text (r over em, but 5
  // leaves em). The params carry only the fields given, sessionKey sent as key and modelId as
  // model. With no entry in the reply, the answer is built from the asked key with the default
  // title and zeroed times.
  const Case cases[] = {
      {"label only, resolved model wins", {{"sessionKey", "k"}, {"label", "L"}},
       {{"entry", entry}, {"resolved", {{"model", "r"}}}}, {{"key", "k"}, {"label", "L"}},
       summary("K", "S", "T", "a", "r", 1, 2, 3)},
      {"resolved model not text", {{"sessionKey", "k"}, {"modelId", "m"}},
       {{"entry", entry}, {"resolved", {{"model", 5}}}}, {{"key", "k"}, {"model", "m"}},
       summary("K", "S", "T", "a", "em", 1, 2, 3)},
      {"no entry", {{"sessionKey", "k"}, {"modelId", "m"}, {"label", "L"}}, json::object(),
       {{"key", "k"}, {"label", "L"}, {"model", "m"}}, summary("k", "k", "会话", nullptr, nullptr, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway fake(json{{"methods", {{"sessions.patch", {respond({{"ok", true}, {"payload", c.payload}})}}}}});
    use(fake);
    EXPECT_EQ(call(patch_session, "patch_session", c.args), json({{"session", c.expected}}));
    EXPECT_EQ(json::parse(fake.received().at(1))["params"], c.expected_params);
  }

  FakeGateway fake(json::object());
  gateway_down();
  gateway::set_gateway_connection(fake.url(), "");
  // With the probe seeing the gateway down, a stored pair does not help: the answer is the
  // not-running error.
  EXPECT_EQ(call(patch_session, "patch_session", {{"sessionKey", "k"}}), json({{"error", "Gateway 服务未运行"}}));
  // Next, a running gateway with no stored pair gives the not-connected error.
  gateway::clear_gateway_connection();
  gateway::set_gateway_port_for_tests(fake.port());
  EXPECT_EQ(call(patch_session, "patch_session", {{"sessionKey", "k"}}), json({{"error", "未连接到 Gateway"}}));
  // Without a sessionKey the command answers an error too.
  EXPECT_TRUE(call(patch_session, "patch_session", json::object()).contains("error"));
}

TEST_F(ChatSessions, HistoryFlattening) {
  // Read from the expected text: a missing or non-text id becomes msg-<timestamp>; role defaults
  // to empty; text content is kept, and a list joins the text of parts typed exactly "text" with
  // newlines, so a, image, b gives "a\nb", a trailing empty part still adds a newline and TEXT or
  // image parts add nothing; missing content is empty, null becomes "null" and an object is
  // written with sorted keys and numbers in their original form; timestamp is a numeric timestamp,
  // else timestampMs, and -1 becomes 0; non-objects are dropped.
  const json history = json::parse(R"([
    {"role":"user","content":"hi","timestamp":5,"extra":1},
    {"id":"m2","role":"assistant","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],"timestamp":6},
    {"id":"m3","content":[{"type":"text","text":"a"},{"type":"text","text":""}]},
    {"id":"m4","content":[{"type":"TEXT","text":"x"},{"type":"image","text":"y"}]},
    {"id":"m5"},
    {"id":"m6","content":null},
    {"id":"m7","content":{"b":1,"a":2}},
    {"id":"m8","content":{"big":1e20,"small":1.5e-7,"half":0.5,"whole":3.0}},
    {"timestampMs":7},
    {"timestamp":"x","timestampMs":8},
    {"id":5,"timestamp":-1},
    "not an object"
  ])");
  FakeGateway fake(json{{"history", {{"s1", history}}}});
  use(fake);
  // Compared as raw text, so key order (id, role, content, timestamp) and the number forms inside
  // flattened objects are checked too.
  const std::string text = call_text(get_session_messages, "get_session_messages", {{"sessionKey", "s1"}});
  EXPECT_EQ(text,
            R"({"messages":[)"
            R"({"id":"msg-5","role":"user","content":"hi","timestamp":5},)"
            R"({"id":"m2","role":"assistant","content":"a\nb","timestamp":6},)"
            R"({"id":"m3","role":"","content":"a\n","timestamp":0},)"
            R"({"id":"m4","role":"","content":"","timestamp":0},)"
            R"({"id":"m5","role":"","content":"","timestamp":0},)"
            R"({"id":"m6","role":"","content":"null","timestamp":0},)"
            R"({"id":"m7","role":"","content":"{\"a\":2,\"b\":1}","timestamp":0},)"
            R"({"id":"m8","role":"","content":"{\"big\":1e20,\"half\":0.5,\"small\":1.5e-7,\"whole\":3.0}","timestamp":0},)"
            R"({"id":"msg-7","role":"","content":"","timestamp":7},)"
            R"({"id":"msg-8","role":"","content":"","timestamp":8},)"
            R"({"id":"msg-0","role":"","content":"","timestamp":0}]})");
  // The history request carries only the session key.
  EXPECT_EQ(json::parse(fake.received().at(1))["params"], json({{"sessionKey", "s1"}}));
}

TEST(ChatDelete, StoreKeysThatBelongToTheSession) {
  struct Case {
    const char* store_key;
    const char* session_key;
    bool belongs;
  };
  // A store key belongs when, after full Unicode lower-casing of both, it equals the session key
  // or is its child (the session key, a colon, more); the session's parents, shorter prefixes and
  // keys that extend it without a colon, as s10 does s1, do not.
  const Case cases[] = {
      {"agent:main:s1", "agent:main:s1", true},
      {"AGENT:MAIN:S1", "agent:main:s1", true},
      {"Agent:Main:Ä1", "agent:main:ä1", true},  // full Unicode lower-casing
      {"agent:main:s1:thread", "agent:main:s1", true},
      {"agent:main:s1:thread:42", "agent:main:s1", true},
      // A key the session's key begins with is another session: its parent.
      {"agent:main", "agent:main:s1", false},
      {"agent:main:main", "agent:main:main:thread:42", false},
      {"agent:main:dm:7", "agent:main:dm:7:topic:9", false},
      {"agent:main:s10", "agent:main:s1", false},
      // Children and parents by the same case rule as equality.
      {"AGENT:MAIN:S1:thread", "agent:main:s1", true},
      {"agent:main:s1:thread", "Agent:Main:S1", true},
      {"Agent:Main:Ä1:topic:2", "agent:main:ä1", true},
      {"AGENT:MAIN", "agent:main:s1", false},
      {"Agent:Main:DM:7", "agent:main:dm:7:topic:7", false},
      {"agent:mai", "agent:main:s1", false},
      {"", "agent:main:s1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_store_key_belongs(c.store_key, c.session_key), c.belongs) << c.store_key << " / " << c.session_key;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  // Reads the whole file; a file that cannot be opened reads as empty.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The names in a folder, without the lock files that edits leave beside
// the files they edit.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".") && name.ends_with(".lock")) continue;
    names.push_back(name);
  }
  // Sorted, so comparisons do not depend on directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ChatSessions, DeleteCleansUpLocally) {
  const std::string dir = home_.gateway_home() + "/agents/main/sessions";
  // Compact single-line JSON, so a store left untouched is told apart from one rewritten in the
  // indented layout.
  const std::string store_text = json{{"agent:main:s1", {{"z", 1}, {"a", 2}}},
                                      {"AGENT:MAIN:S1", 1},
                                      {"agent:main:s1:thread", 2},
                                      {"agent:main", 3},
                                      {"agent:main:s10", {{"z", 1}, {"a", 2}}}}
                                     .dump();
  auto job = [](const char* id, const char* session_key) {
    json j = {{"id", id}, {"name", id}, {"schedule", {{"kind", "every"}, {"everyMs", 60000}}},
              {"payload", {{"kind", "systemEvent"}, {"text", "t"}}}, {"createdAtMs", 1}, {"updatedAtMs", 2}};
    if (session_key) j["sessionKey"] = session_key;
    return j;
  };
  // j1 and j4 carry the exact key, j2 the same key in capitals and j3 none; version 3 must survive
  // a rewrite.
  const std::string jobs_text = json{{"version", 3},
                                     {"jobs",
                                      {job("j1", "agent:main:s1"), job("j2", "AGENT:MAIN:S1"), job("j3", nullptr),
                                       job("j4", "agent:main:s1")}}}
                                    .dump();
  struct Case {
    const char* name;
    std::string session_key;
    std::optional<std::string> store;  // nullopt: no store file
    std::vector<std::string> files;
    std::string error;                 // empty: null answer
    std::optional<std::string> store_after;  // nullopt: gone; else exact bytes
    std::vector<std::string> files_after;
    // True: j1 and j4 are gone from the cron store; false: jobs.json keeps its exact bytes.
    bool jobs_cleaned;
  };
  // In the first case both spellings of agent:main:s1 and its child leave the store, rewritten
  // with sorted keys and two-space indentation; agent:main:s1.jsonl, s1.jsonl and
  // s1.jsonl.archived go while s10.jsonl and s1.txt stay. A key with no entry still loses its
  // transcript (other.jsonl). A store that is a list, not JSON or not UTF-8 stops the deletion
  // with every file and job untouched. Slashes and backslashes become dashes in the full-key name,
  // and the segment after the last colon names d.jsonl.
  const Case cases[] = {
      {"entries, transcripts and jobs", "agent:main:s1", store_text,
       {"agent:main:s1.jsonl", "s1.jsonl", "s1.jsonl.archived", "s10.jsonl", "s1.txt"}, "",
       "{\n  \"agent:main\": 3,\n  \"agent:main:s10\": {\n    \"a\": 2,\n    \"z\": 1\n  }\n}",
       {"s1.txt", "s10.jsonl", "sessions.json"},
       true},
      {"no belonging key leaves the store's bytes", "other", store_text, {"other.jsonl"}, "", store_text,
       {"sessions.json"}, false},
      {"no store at all", "agent:main:s1", std::nullopt, {"s1.jsonl"}, "", std::nullopt, {}, true},
      {"store that is a list", "agent:main:s1", std::string("[1]"), {"s1.jsonl"}, "sessions.json 格式无效",
       std::string("[1]"), {"s1.jsonl", "sessions.json"}, false},
      {"store that is not JSON", "agent:main:s1", std::string("{"), {"s1.jsonl"}, "解析 sessions.json 失败: ",
       std::string("{"), {"s1.jsonl", "sessions.json"}, false},
      {"store that is not UTF-8", "agent:main:s1", std::string("{\"agent:main:s1\":\"\xff\"}"), {"s1.jsonl"},
       "读取 sessions.json 失败: stream did not contain valid UTF-8", std::string("{\"agent:main:s1\":\"\xff\"}"),
       {"s1.jsonl", "sessions.json"}, false},
      {"slashes in the key", "a/b\\c:d", std::nullopt, {"a-b-c:d.jsonl", "d.jsonl", "d.jsonl.archived", "c:d.jsonl"}, "",
       std::nullopt, {"c:d.jsonl"}, false},
      // No file name holds a NUL: such a key names no transcript at all, and
      // never the file its text before the NUL would name.
      {"NUL in the key", std::string("s1\0", 3), std::nullopt, {"s1", "s1.jsonl"}, "", std::nullopt, {"s1", "s1.jsonl"},
       false},
  };
  gateway_down();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty gateway home; jobs.json is rewritten every time so each case
    // begins from the same four jobs.
    std::filesystem::remove_all(home_.gateway_home());
    if (c.store) home_.write("agents/main/sessions/sessions.json", *c.store);
    for (const auto& f : c.files) home_.write("agents/main/sessions/" + f, "x");
    home_.write("cron/jobs.json", jobs_text);

    json answer = call(delete_session, "delete_session", {{"sessionKey", c.session_key}});
    // An empty expected error means the answer is JSON null; errors are matched by prefix because
    // detail from the parser or reader follows.
    if (c.error.empty()) {
      EXPECT_EQ(answer, json(nullptr));
    } else {
      ASSERT_TRUE(answer.contains("error"));
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error)) << answer["error"];
    }
    if (c.store_after) EXPECT_EQ(read_text(dir + "/sessions.json"), *c.store_after);
    else EXPECT_FALSE(std::filesystem::exists(dir + "/sessions.json"));
    EXPECT_EQ(names_in(dir), c.files_after);
    const std::string jobs_now = read_text(home_.gateway_home() + "/cron/jobs.json");
    if (c.jobs_cleaned) {
      // Only the jobs bound to the exact key go; the store keeps its version.
      auto store = cron::read_cron_store();
      ASSERT_TRUE(store.ok()) << store.error();
      EXPECT_EQ(store->version, 3u);
      std::vector<std::string> ids;
      for (const auto& j : store->jobs) ids.push_back(j.id);
      EXPECT_EQ(ids, (std::vector<std::string>{"j2", "j3"}));
      // Written in the store's own layout: saving it again changes nothing.
      auto saved = cron::edit_cron_store([](cron::CronStoreFile&) -> Result<bool> { return true; });
      ASSERT_TRUE(saved.ok()) << saved.error();
      EXPECT_EQ(read_text(home_.gateway_home() + "/cron/jobs.json"), jobs_now);
    } else {
      EXPECT_EQ(jobs_now, jobs_text);
    }
  }
}

// One deletion from a fixture store and sessions folder, and what it takes.
struct DeleteCase {
  const char* name;
  const char* key;
  // Store keys the deletion removes; every other entry must stay.
  std::vector<std::string> entries_gone;
  // Names the deletion removes from the fixture's sessions folder.
  std::vector<std::string> files_gone;
};

// The names the sessions folder holds after the case: the store and the
// fixture's files that the case does not take, sorted.
std::vector<std::string> files_left(const std::vector<std::string>& files, const DeleteCase& c) {
  // sessions.json is always expected to remain, since each of these cases keeps some entry.
  std::vector<std::string> left = {"sessions.json"};
  for (const auto& f : files)
    if (std::find(c.files_gone.begin(), c.files_gone.end(), f) == c.files_gone.end()) left.push_back(f);
  std::sort(left.begin(), left.end());
  return left;
}

// A session goes with its children (threads, topics), never with the
// session whose key its own key begins with: that is its parent, which keeps
// its entry and every file named for it.
TEST_F(ChatSessions, DeleteLeavesTheParentSession) {
  const std::string dir = home_.gateway_home() + "/agents/main/sessions";
  const json store = {{"agent:main:main", {{"sessionId", "p"}, {"z", 1}}},
                      {"agent:main:main:thread:42", {{"sessionId", "t"}}},
                      {"agent:main:main:thread:42:sub", 1},
                      {"agent:main:main:thread:420", 2},
                      {"agent:main:dm:7", {{"sessionId", "d"}}},
                      {"agent:main:dm:7:topic:9", 4},
                      {"agent:main:dm:7:topic:7", 5}};
  const std::vector<std::string> files = {"agent:main:main.jsonl",
                                          "main.jsonl",
                                          "main.jsonl.archived",
                                          "agent:main:main:thread:42.jsonl",
                                          "42.jsonl",
                                          "42.jsonl.archived",
                                          "agent:main:dm:7.jsonl",
                                          "7.jsonl",
                                          "7.jsonl.archived",
                                          "agent:main:dm:7:topic:9.jsonl",
                                          "9.jsonl",
                                          "agent:main:dm:7:topic:7.jsonl"};
  // In the thread case, thread:42:sub is a child and goes, while thread:420 only shares text
  // without a colon and stays. Deleting the parent removes its threads' entries but only the
  // parent's own transcripts: the full-key file, the last segment main and its .archived copy; the
  // threads' files stay.
  const DeleteCase cases[] = {
      {"a thread", "agent:main:main:thread:42", {"agent:main:main:thread:42", "agent:main:main:thread:42:sub"},
       {"agent:main:main:thread:42.jsonl", "42.jsonl", "42.jsonl.archived"}},
      {"a topic", "agent:main:dm:7:topic:9", {"agent:main:dm:7:topic:9"}, {"agent:main:dm:7:topic:9.jsonl", "9.jsonl"}},
      // Its last segment names the parent's files too: those stay.
      {"a topic with its parent's last segment", "agent:main:dm:7:topic:7", {"agent:main:dm:7:topic:7"},
       {"agent:main:dm:7:topic:7.jsonl"}},
      {"the parent with its threads", "agent:main:main",
       {"agent:main:main", "agent:main:main:thread:42", "agent:main:main:thread:42:sub", "agent:main:main:thread:420"},
       {"agent:main:main.jsonl", "main.jsonl", "main.jsonl.archived"}},
  };
  gateway_down();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.gateway_home());
    home_.write("agents/main/sessions/sessions.json", store.dump());
    for (const auto& f : files) home_.write("agents/main/sessions/" + f, "x");

    EXPECT_EQ(call(delete_session, "delete_session", {{"sessionKey", c.key}}), json(nullptr));

    // Compared as parsed JSON, since the fixture store was written compact.
    json store_after = store;
    for (const auto& k : c.entries_gone) store_after.erase(k);
    EXPECT_EQ(json::parse(read_text(dir + "/sessions.json")), store_after);
    EXPECT_EQ(names_in(dir), files_left(files, c));
  }
}

// A store in the writer's own layout (keys in byte order, two-space
// indentation), so that what a deletion leaves can be compared byte for byte.
std::string store_text(std::vector<std::pair<std::string, std::string>> entries) {
  // Sorting the pairs orders them by key; values go in verbatim, so nested lines must already
  // carry four-space indentation. For b:1 and a:2 the result is {, newline, two spaces, "a": 2,
  // comma, newline, two spaces, "b": 1, newline, }; no entries give {}.
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i)
    out += (i ? ",\n  \"" : "\n  \"") + entries[i].first + "\": " + entries[i].second;
  return out + (entries.empty() ? "}" : "\n}");
}

// Which entries belong to a session does not depend on the case of the key
// asked for; the transcripts removed are named after the entry that matched,
// and a file that an entry left in the store names (by its key, its
// sessionId or its sessionFile) stays. The entries that stay keep every byte.
TEST_F(ChatSessions, DeleteNamesFilesAfterTheMatchedEntryAndKeepsWhatOthersName) {
  const std::string dir = home_.gateway_home() + "/agents/main/sessions";
  // Values hold number forms a re-encoding would change (a 30-digit integer, 1.50, 1E5, -0) and
  // escapes, so byte equality shows the entries that stay are copied as they were.
  const std::vector<std::pair<std::string, std::string>> store = {
      {"agent:main:telegram:group:7",
       "{\n    \"big\": 123456789012345678901234567890,\n    \"n\": 1.50,\n    \"sessionId\": \"g7\"\n  }"},
      {"agent:main:telegram:group:7:topic:7", "{\n    \"sessionId\": \"t7\"\n  }"},
      {"agent:main:telegram:group:7:topic:7:thread:1", "[\n    1E5,\n    -0,\n    \"é\\n\"\n  ]"},
      {"AGENT:MAIN:DM:5", "{\n    \"sessionId\": 5\n  }"},
      {"agent:main:dm:5:topic:5", "null"},
      {"agent:main:other",
       "{\n    \"sessionFile\": \"/elsewhere/agents/main/sessions/s3.jsonl\",\n    \"sessionId\": \"s2\"\n  }"},
      {"agent:main:s2", "true"},
      {"agent:main:s3", "{}"},
      {"AGENT:MAIN:S4", "\"x\""},
  };
  const std::vector<std::string> files = {"agent:main:telegram:group:7.jsonl",
                                          "7.jsonl",
                                          "7.jsonl.archived",
                                          "agent:main:telegram:group:7:topic:7.jsonl",
                                          "AGENT:MAIN:DM:5.jsonl",
                                          "5.jsonl",
                                          "5.jsonl.archived",
                                          "agent:main:dm:5:topic:5.jsonl",
                                          "agent:main:s2.jsonl",
                                          "s2.jsonl",
                                          "s2.jsonl.archived",
                                          "agent:main:s3.jsonl",
                                          "s3.jsonl",
                                          "s3.jsonl.archived",
                                          "AGENT:MAIN:S4.jsonl",
                                          "S4.jsonl",
                                          "S4.jsonl.archived",
                                          "agent:main:telegram:group:7:topic:9.jsonl",
                                          "9.jsonl"};
  // The s4 case finds AGENT:MAIN:S4 from a lower-case ask and removes the files of the stored
  // spelling. In the dm:5 case the parent's last segment 5 keeps 5.jsonl. The s2 case keeps
  // s2.jsonl and its .archived copy because agent:main:other's sessionId is s2; the s3 case keeps
  // both s3 files because that entry's sessionFile ends in s3.jsonl, though its folder differs. A
  // key the store no longer holds still loses the files its key and last segment name.
  const DeleteCase cases[] = {
      // Its last segment, 7, names the parent's files too: those stay.
      {"a topic asked for in other case", "Agent:Main:Telegram:Group:7:Topic:7",
       {"agent:main:telegram:group:7:topic:7", "agent:main:telegram:group:7:topic:7:thread:1"},
       {"agent:main:telegram:group:7:topic:7.jsonl"}},
      {"a parent stored in other case", "agent:main:dm:5:topic:5", {"agent:main:dm:5:topic:5"},
       {"agent:main:dm:5:topic:5.jsonl"}},
      {"the parent and its children asked for in other case", "AGENT:MAIN:TELEGRAM:GROUP:7",
       {"agent:main:telegram:group:7", "agent:main:telegram:group:7:topic:7",
        "agent:main:telegram:group:7:topic:7:thread:1"},
       {"agent:main:telegram:group:7.jsonl", "7.jsonl", "7.jsonl.archived"}},
      {"a name another entry gives as its sessionId", "agent:main:s2", {"agent:main:s2"}, {"agent:main:s2.jsonl"}},
      {"a name another entry gives as its sessionFile", "agent:main:s3", {"agent:main:s3"}, {"agent:main:s3.jsonl"}},
      {"the stored spelling names the files", "agent:main:s4", {"AGENT:MAIN:S4"},
       {"AGENT:MAIN:S4.jsonl", "S4.jsonl", "S4.jsonl.archived"}},
      {"a session the store no longer holds", "agent:main:telegram:group:7:topic:9", {},
       {"agent:main:telegram:group:7:topic:9.jsonl", "9.jsonl"}},
  };
  gateway_down();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.gateway_home());
    home_.write("agents/main/sessions/sessions.json", store_text(store));
    for (const auto& f : files) home_.write("agents/main/sessions/" + f, "x");

    EXPECT_EQ(call(delete_session, "delete_session", {{"sessionKey", c.key}}), json(nullptr));

    auto store_after = store;
    std::erase_if(store_after, [&](const auto& e) {
      return std::find(c.entries_gone.begin(), c.entries_gone.end(), e.first) != c.entries_gone.end();
    });
    // A case that removes no entry, like topic:9, must leave the store's bytes exactly as written.
    EXPECT_EQ(read_text(dir + "/sessions.json"), store_text(store_after));
    EXPECT_EQ(names_in(dir), files_left(files, c));
  }
}

// A key too long to name a transcript file still loses its entries (and its
// children's): only the file step, which no name could serve, is skipped,
// and no system error about the name reaches the answer.
TEST_F(ChatSessions, DeleteRemovesTheEntriesOfAKeyTooLongForAFileName) {
  const std::string dir = home_.gateway_home() + "/agents/main/sessions";
  // Three hundred bytes from one three-byte UTF-8 sequence repeated 100 times: 100 characters, but
  // too many bytes for a file name.
  const std::string three_byte_key = [] {
    std::string k;
    for (int i = 0; i < 100; ++i) k += "\xe4\xbc\x9a";
    return k;
  }();
  struct Case {
    const char* name;
    std::string key;
  };
  // s: plus 247 k is 249 bytes, and with .jsonl exactly 255, the longest transcript name here; one
  // more k passes that.
  const Case cases[] = {
      {"the longest key a transcript name holds", "s:" + std::string(247, 'k')},
      {"one byte more", "s:" + std::string(248, 'k')},
      {"300 characters", "s:" + std::string(298, 'k')},
      // The last segment still names files that can exist.
      {"a long key with a short last segment", "agent:" + std::string(300, 'k') + ":t1"},
      {"100 characters of three bytes each", three_byte_key},
      {"a long key in other case", "S:" + std::string(298, 'K')},
  };
  gateway_down();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.gateway_home());
    // The store holds the lower-cased spelling, so the capitalised case asks in other case for
    // keys stored lower-case.
    const std::string stored = text::lower_utf8(c.key);
    home_.write("agents/main/sessions/sessions.json",
                json{{stored, 1}, {stored + ":thread:1", 2}, {"other", {{"n", 1}}}}.dump());
    // Only a full-key name that fits 255 bytes gets a transcript, which here is the first case
    // alone; that file must go too.
    if (stored.size() + 6 <= 255) home_.write("agents/main/sessions/" + stored + ".jsonl", "x");
    // t1.jsonl, named by the short last segment, must be removed though the full key is too long.
    if (c.key.ends_with(":t1")) home_.write("agents/main/sessions/t1.jsonl", "x");
    home_.write("agents/main/sessions/other.jsonl", "x");

    EXPECT_EQ(call(delete_session, "delete_session", {{"sessionKey", c.key}}), json(nullptr));
    // Both the key's entry and its :thread:1 child go; only other stays, rewritten in the indented
    // layout.
    EXPECT_EQ(read_text(dir + "/sessions.json"), "{\n  \"other\": {\n    \"n\": 1\n  }\n}");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"other.jsonl", "sessions.json"}));
  }
}

TEST_F(ChatSessions, DeleteThroughTheGateway) {
  struct Case {
    const char* name;
    json steps;
    std::string key;
  };
  const Case cases[] = {
      {"gateway deletes", {respond({{"ok", true}})}, "k"},
      {"gateway refuses, local clean-up still runs", {respond({{"ok", false}, {"error", {{"message", "no"}}}})}, "k"},
      // No file could be named after it, yet the gateway is asked as for any key.
      {"a key too long for a file name", {respond({{"ok", true}})}, "k:" + std::string(300, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway fake(json{{"methods", {{"sessions.delete", c.steps}}}});
    use(fake);
    // The store path comes from session.store in brimhold.json under the gateway home, so entry
    // removal is checked in that file.
    const std::string store = home_.gateway_home() + "/elsewhere/store.json";
    home_.write("brimhold.json", json{{"session", {{"store", store}}}}.dump());
    home_.write("elsewhere/store.json", json{{c.key, 1}, {"other", 2}}.dump());
    home_.write("agents/main/sessions/k.jsonl", "x");
    EXPECT_EQ(call(delete_session, "delete_session", {{"sessionKey", c.key}}), json(nullptr));
    // Exactly two frames: the gateway is asked once, even for the long key.
    ASSERT_EQ(fake.received().size(), 2u);
    EXPECT_EQ(json::parse(fake.received().at(1))["params"], json({{"deleteTranscript", true}, {"key", c.key}}));
    // Removal from the configured store runs whether the gateway deletes or refuses.
    EXPECT_EQ(json::parse(read_text(store)), json({{"other", 2}}));
    // Only the session "k" names the transcript k.jsonl.
    EXPECT_EQ(std::filesystem::exists(home_.gateway_home() + "/agents/main/sessions/k.jsonl"), c.key != "k");
  }
}

}  // namespace
}  // namespace marlune::chat
