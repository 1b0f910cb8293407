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

}  // namespace
}  // namespace marlune::mask
