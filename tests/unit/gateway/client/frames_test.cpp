/*
 * Tests the gateway client's frame codec. read_response, read_event and read_challenge decode
 * frames into typed values, and their failures carry the decoder's message. gateway_error_text
 * picks the message out of an error value. write_request with build_connect_params renders the
 * connect request, build_device_auth_payload builds the text that gets signed, and new_uuid_v4
 * makes request ids. Most tests walk a table of rows under SCOPED_TRACE so that a failing row is
 * named.
 */
#include <gtest/gtest.h>

#include "gateway/client/client.hpp"

namespace marlune::gateway {
namespace {

using nlohmann::json;

// decodes says whether reading succeeds; id, ok and has_payload are the fields expected after a
// successful read.
struct ResponseCase {
  const char* name;
  const char* text;
  bool decodes;
  const char* error_part;  // substring of the decoding error, when it fails
  std::optional<std::string> id;
  std::optional<bool> ok;
  bool has_payload;
};

// A null ok or payload reads as absent, and unknown keys are ignored. Field types are strict, and
// a duplicate key fails only at the top level, not inside payload. An array is read by position,
// starting with type, id and ok.
TEST(GatewayFrames, ResponseReader) {
  const ResponseCase cases[] = {
      {"bare success", R"({"type":"res","id":"a","ok":true})", true, "", "a", true, false},
      {"ok null reads as absent", R"({"type":"res","id":"a","ok":null})", true, "", "a", std::nullopt, false},
      {"ok absent", R"({"type":"res","id":"a"})", true, "", "a", std::nullopt, false},
      {"payload null is no payload", R"({"type":"res","id":"a","ok":true,"payload":null})", true, "", "a", true, false},
      {"payload array", R"({"type":"res","id":"a","ok":true,"payload":[1]})", true, "", "a", true, true},
      {"unknown key ignored", R"({"type":"res","id":"a","ok":true,"extra":{"x":1}})", true, "", "a", true, false},
      {"numeric id", R"({"type":"res","id":5,"ok":true})", false, "invalid type: integer `5`", {}, {}, false},
      {"text ok", R"({"type":"res","id":"a","ok":"true"})", false, "expected a boolean", {}, {}, false},
      {"type missing", R"({"id":"a","ok":true})", false, "missing field `type`", {}, {}, false},
      {"type null", R"({"type":null,"id":"a"})", false, "invalid type: null", {}, {}, false},
      {"duplicate top-level key", R"({"type":"res","id":"a","id":"b"})", false, "duplicate field `id`", {}, {}, false},
      {"duplicate key inside payload is fine", R"({"type":"res","payload":{"k":1,"k":2}})", true, "", std::nullopt,
       std::nullopt, true},
      {"not an object", R"("res")", false, "expected struct WsResponse", {}, {}, false},
      {"not json", "hello", false, "line 1", {}, {}, false},
      {"array form", R"(["res","a",true,null,null])", true, "", "a", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_response(c.text);
    ASSERT_EQ(r.ok(), c.decodes) << (r.ok() ? "" : r.error());
    if (!c.decodes) {
      // Only a substring is checked, because the full error text also carries a position.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
      continue;
    }
    // In array rows the type comes from position, and the only array row uses "res"; object rows
    // reparse the text for it.
    EXPECT_EQ(r->type, c.text[0] == '[' ? "res" : json::parse(c.text)["type"].get<std::string>());
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->ok, c.ok);
    EXPECT_EQ(r->payload.has_value(), c.has_payload);
  }
}

// An event needs type, event and payload, though payload may be null, and an array form needs
// three elements. A challenge needs a string nonce and a ts that is a non-negative integer; extra
// keys are ignored.
TEST(GatewayFrames, EventAndChallengeReaders) {
  struct Case {
    const char* text;
    const char* error_part;  // empty: decodes
  };
  const Case events[] = {
      {R"({"type":"event","event":"chat","payload":{"a":1}})", ""},
      {R"({"type":"event","event":"chat","payload":null})", ""},
      {R"({"type":"event","event":"chat"})", "missing field `payload`"},
      {R"({"type":"event","payload":1})", "missing field `event`"},
      {R"({"type":"event","event":"chat","event":"x","payload":1})", "duplicate field `event`"},
      {R"(["event","chat"])", "invalid length 2, expected struct WsEvent with 3 elements"},
  };
  for (const auto& c : events) {
    SCOPED_TRACE(c.text);
    auto e = read_event(c.text);
    // An empty error_part marks a row that must decode.
    if (*c.error_part == 0) {
      ASSERT_TRUE(e.ok()) << e.error();
      EXPECT_EQ(e->event, "chat");
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_NE(e.error().find(c.error_part), std::string::npos) << e.error();
    }
  }

  const Case challenges[] = {
      {R"({"nonce":"n1","ts":1765700000000})", ""},
      {R"({"nonce":"n1","ts":0,"extra":true})", ""},
      {R"({"nonce":"n1","ts":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"nonce":"n1","ts":1.5})", "expected u64"},
      {R"({"nonce":"n1"})", "missing field `ts`"},
      {R"({"ts":1})", "missing field `nonce`"},
      {R"({"nonce":7,"ts":1})", "expected a string"},
      {R"(null)", "expected struct ConnectChallenge"},
  };
  for (const auto& c : challenges) {
    SCOPED_TRACE(c.text);
    auto ch = read_challenge(json::parse(c.text));
    if (*c.error_part == 0) {
      ASSERT_TRUE(ch.ok()) << ch.error();
      EXPECT_EQ(ch->nonce, "n1");
    } else {
      ASSERT_FALSE(ch.ok());
      EXPECT_NE(ch.error().find(c.error_part), std::string::npos) << ch.error();
    }
  }
}

// What the handshake shows after "解析 challenge 失败: " and the like: the
// reader's message with the place in the frame's text where it stopped.
TEST(GatewayFrames, TextErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    bool event;  // read as WsEvent, else as WsResponse
    const char* error;
  };
  const Case cases[] = {
      {R"({"type":"res","id":5})", false, "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"type":"res","ok":"yes"})", false, "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {R"({"id":"a"})", false, "missing field `type` at line 1 column 10"},
      {"{\"type\":\"res\",\n\"id\":\"a\",\n\"id\":\"b\"}", false, "duplicate field `id` at line 3 column 4"},
      {R"({"type":"event","x":1,"x":2,"event":"e","payload":1})", true, "duplicate field `x` at line 1 column 25"},
      {"{\"type\":\"event\",\n \"event\":\"tick\"}", true, "missing field `payload` at line 2 column 16"},
      {R"(5)", true, "invalid type: integer `5`, expected struct WsEvent at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every row must fail, and the whole text is compared. In the first row the position, column
    // 20, is the 5 after "id":.
    const std::string got = c.event ? read_event(c.text).error() : read_response(c.text).error();
    EXPECT_EQ(got, c.error);
  }
}

// Only an object whose message is a string gives that string, even when it is empty; every other
// shape, and no value at all, gives the fixed fallback text.
TEST(GatewayFrames, ErrorText) {
  struct Case {
    std::optional<json> error;
    const char* text;
  };
  const Case cases[] = {
      {json{{"message", "boom"}, {"code", "X"}}, "boom"},
      {json{{"message", ""}}, ""},
      {json{{"message", 5}}, "未知错误"},
      {json{{"code", "X"}}, "未知错误"},
      {json("boom"), "未知错误"},
      {json::array({"boom"}), "未知错误"},
      {json(nullptr), "未知错误"},
      {std::nullopt, "未知错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway_error_text(c.error), c.text);
}

// The request is one line with no spaces, and params keys come out sorted: auth, caps, client,
// device, maxProtocol and so on. The empty token stays "" and the nonce "n|1" is copied unchanged.
TEST(GatewayFrames, RequestIsOneCompactLineWithSortedParams) {
  DeviceIdentity id;
  id.device_id = "dev";
  WsRequest req;
  req.id = "11111111-2222-4333-8444-555555555555";
  req.method = "connect";
  req.params = build_connect_params(id, "", "n|1", 42, "SIG", "PUB");
  auto text = write_request(req);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"type":"req","id":"11111111-2222-4333-8444-555555555555","method":"connect","params":{)"
            R"("auth":{"token":""},"caps":[],"client":{"id":"cli","mode":"cli","platform":"linux","version":"1.0.9"},)"
            R"("device":{"id":"dev","nonce":"n|1","publicKey":"PUB","signature":"SIG","signedAt":42},)"
            R"("maxProtocol":3,"minProtocol":3,"role":"operator",)"
            R"("scopes":["operator.read","operator.write","operator.admin"]}})");

  // A string value that is not valid UTF-8 makes write_request fail rather than emit text.
  req.params = json{{"bad", std::string("\xff")}};
  EXPECT_FALSE(write_request(req).ok());
}

// Fields are joined by bars in a fixed order: v3, device id, two cli fields, role, the
// comma-joined scopes, time, token, nonce and platform, then a trailing bar. Nothing inside a
// value is escaped.
TEST(GatewayFrames, SignedText) {
  const std::vector<std::string> scopes = {"operator.read", "operator.write", "operator.admin"};
  EXPECT_EQ(build_device_auth_payload("abc", scopes, 1700000000123, "tok", "n-1"),
            "v3|abc|cli|cli|operator|operator.read,operator.write,operator.admin|1700000000123|tok|n-1|linux|");
  // An empty token leaves two bars side by side; bars inside values stay.
  EXPECT_EQ(build_device_auth_payload("abc", scopes, 5, "", "a|b"),
            "v3|abc|cli|cli|operator|operator.read,operator.write,operator.admin|5||a|b|linux|");
}

// Two calls must differ, and each id has the 36-character 8-4-4-4-12 form. Index 14 holds the
// version digit 4, index 19 holds a variant digit from 8 to b, and only lowercase hex is used.
TEST(GatewayFrames, RequestIdsAreVersion4) {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

}  // namespace
}  // namespace marlune::gateway
