#include "core/mask.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace marlune::mask {
namespace {

using json::Value;

TEST(SecretKeys, MatchByWordInAnyCase) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case cases[] = {
      {"apiKey", true},    {"api_key", true},   {"token", true},     {"token_full", true},
      {"password", true},  {"secret", true},    {"appSecret", true}, {"botToken", true},
      {"appToken", true},  {"PASSWORD", true},  {"tokens", true},    {"monkey", true},
      {"name", false},     {"baseUrl", false},  {"", false},         {"pass", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_secret_key(c.key), c.secret);
  }
}

TEST(MaskSecrets, EveryTextBelowASecretKeyAtAnyDepth) {
  const Value doc = Value::parse(R"({
    "tokens": ["sk-live-1", {"inner": "sk-live-2", "n": 3}],
    "auth": {"secret": {"deep": ["x"]}, "mode": "token"},
    "list": [{"Password": "pw", "name": "n"}],
    "secretCount": 3,
    "plain": "visible"
  })");
  EXPECT_EQ(mask_secrets(doc), Value::parse(R"({
    "tokens": ["****", {"inner": "****", "n": 3}],
    "auth": {"secret": {"deep": ["****"]}, "mode": "token"},
    "list": [{"Password": "****", "name": "n"}],
    "secretCount": 3,
    "plain": "visible"
  })"));
}

TEST(MaskSecrets, TakesTheWayATextIsShown) {
  const Value doc = Value::parse(R"({"apiKey": ["abcdef"], "other": "abcdef"})");
  auto first_two = [](std::string_view s) { return std::string(s.substr(0, 2)) + "…"; };
  EXPECT_EQ(mask_secrets(doc, first_two), Value::parse(R"({"apiKey": ["ab…"], "other": "abcdef"})"));
}

// A skill's variables are secrets whatever they are called: the key-name
// rule would pass GITHUB_PAT or SLACK_COOKIE_AUTH in the clear.
TEST(MaskSecrets, EveryValueOfASkillsVariables) {
  struct Case {
    const char* name;
    const char* doc;
    const char* masked;
  };
  const Case cases[] = {
      {"configuration document",
       R"({"skills":{"entries":{"gh":{"enabled":true,"env":{"GITHUB_PAT":"ghp_1","SLACK_COOKIE_AUTH":"x","PORT":8080}}}}})",
       R"({"skills":{"entries":{"gh":{"enabled":true,"env":{"GITHUB_PAT":"****","SLACK_COOKIE_AUTH":"****","PORT":8080}}}}})"},
      {"nested in arguments",
       R"({"config":{"skills":{"entries":{"a":{"env":{"V":["x",{"w":"y"}]}},"b":7}}}})",
       R"({"config":{"skills":{"entries":{"a":{"env":{"V":["****",{"w":"****"}]}},"b":7}}}})"},
      {"env that is a text", R"({"skills":{"entries":{"a":{"env":"A=1"}}}})",
       R"({"skills":{"entries":{"a":{"env":"****"}}}})"},
      {"env outside a skill entry", R"({"env":{"vars":{"PATH":"/bin"}},"skills":{"env":{"A":"shown"}}})",
       R"({"env":{"vars":{"PATH":"/bin"}},"skills":{"env":{"A":"shown"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_secrets(Value::parse(c.doc)), Value::parse(c.masked));
  }
}

TEST(KeyMasking, OnlyLongKeysShowTheirEnds) {
  struct Case {
    std::string key;
    std::string masked;
  };
  const Case cases[] = {
      {"", "****"},
      {"short", "****"},
      {"123456789", "****"},                      // 9 characters: still hidden
      {"0123456789abcdef", "****"},               // exactly 16
      {"0123456789abcdefg", "0123...defg"},       // 17
      {"sk-ant-api03-AAAAAAAAAAAAAAAAAAAA-zz9", "sk-a...-zz9"},
      {"密钥密钥一二三四五六七八九十甲乙丙", "密钥密钥...十甲乙丙"},  // 17 characters, 3 bytes each
      {"密钥密钥一二三四五六七八九十甲乙", "****"},                  // 16 characters, 48 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
}

TEST(KeyMasking, DebugDumpMasksEverySecretKeyDeep) {
  const Value doc = Value::parse(R"({"models":{"providers":{"p":{"apiKey":"0123456789abcdefXYZ","baseUrl":"u"}}},)"
                      R"("gateway":{"auth":{"token":"t0k"}},"list":[{"Password":"pw","name":"n"}],"secretCount":3})");
  EXPECT_EQ(mask_secrets(doc, mask_api_key),
            Value::parse(R"({"models":{"providers":{"p":{"apiKey":"0123...fXYZ","baseUrl":"u"}}},)"
              R"("gateway":{"auth":{"token":"****"}},"list":[{"Password":"****","name":"n"}],"secretCount":3})"));
}

TEST(LoggableUrl, QueryValuesAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:18789", "ws://127.0.0.1:18789"},
      {"http://127.0.0.1:18789/?token=abc", "http://127.0.0.1:18789/?token=***"},
      {"ws://h/p?a=1&flag&token=x#frag", "ws://h/p?a=***&flag&token=***"},
      {"ws://h/?", "ws://h/?"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.in), c.out) << c.in;
}

TEST(LoggableUrl, CredentialsAndFragmentsNeverReachTheLog) {
  struct Case {
    const char* what;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"user and password", "ws://user:PASS@host:18789/", "ws://***@host:18789/"},
      {"user and password with fragment", "ws://user:PASS@host:18789/#TOKEN", "ws://***@host:18789/"},
      {"user alone", "https://user@example.com/x", "https://***@example.com/x"},
      {"fragment without query", "ws://h:1/#TOKEN", "ws://h:1/"},
      {"fragment holding a question mark", "ws://h/#a?token=x", "ws://h/"},
      {"query and fragment", "ws://h/p?a=1#frag", "ws://h/p?a=***"},
      {"IPv6 host kept", "ws://[::1]:18789/?token=abc", "ws://[::1]:18789/?token=***"},
      {"IPv6 host with credentials", "ws://u:p@[::1]:18789", "ws://***@[::1]:18789"},
      {"no scheme", "user:PASS@host:18789/?token=x#y", "***@host:18789/?token=***"},
      {"no scheme, plain host", "127.0.0.1:18789", "127.0.0.1:18789"},
      {"at sign in the password", "ws://u:p@ss@host/", "ws://***@host/"},
      {"at sign in the path stays", "https://registry.example/@scope/pkg", "https://registry.example/@scope/pkg"},
      {"already masked", "ws://***@host:1/?token=***", "ws://***@host:1/?token=***"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string once = loggable_url(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(loggable_url(once), once) << "masking twice changes nothing";
  }
}

// What a debug line may say about a document: key names, never a value.
TEST(DocumentOutline, KeyNamesAndChangedKeys) {
  EXPECT_EQ(key_names(Value::parse(R"({"models":{"a":"sk-1"},"Z":1,"env":{"vars":{"PAT":"x"}}})")), "Z, env, models");
  for (const char* none : {"{}", "null", "[1]", "\"sk-raw\""}) EXPECT_EQ(key_names(Value::parse(none)), "无") << none;

  struct Case {
    const char* name;
    const char* before;
    const char* after;
    const char* changed;
  };
  const Case cases[] = {
      {"nothing changed", R"({"a":1,"b":{"c":[1,2]}})", R"({"b":{"c":[1,2]},"a":1})", "无"},
      {"a nested value changed", R"({"a":1,"b":{"c":[1,2]}})", R"({"a":1,"b":{"c":[1,3]}})", "b"},
      {"added and removed", R"({"a":1,"m":2})", R"({"m":2,"z":3})", "a, z"},
      {"a type changed", R"({"a":1})", R"({"a":"1"})", "a"},
      {"no document before", "null", R"({"b":1,"a":{}})", "a, b"},
      {"everything removed", R"({"b":1,"a":2})", "{}", "a, b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changed_key_names(Value::parse(c.before), Value::parse(c.after)), c.changed);
  }
}

}  // namespace
}  // namespace marlune::mask
