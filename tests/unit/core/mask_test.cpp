/*
 * Unit tests for the masking helpers: which keys count as secret, how JSON documents are masked at
 * every depth, and how URL queries are masked for logs.
 */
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
  // As the "monkey" row shows, a key counts as secret when it merely contains a marker word, in
  // any case. "pass" alone is not such a word, and the empty key is never secret.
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
  // Only strings are replaced: the number under "tokens" and the value of "secretCount" stay.
  // "mode" keeps "token" because a marker word in a value, not a key, has no effect.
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
  // The formatter gets each masked string, and its return value takes that string's place, so
  // "abcdef" becomes "ab…" only under the secret key.
  auto first_two = [](std::string_view s) { return std::string(s.substr(0, 2)) + "…"; };
  EXPECT_EQ(mask_secrets(doc, first_two), Value::parse(R"({"apiKey": ["ab…"], "other": "abcdef"})"));
}

TEST(LoggableUrl, QueryValuesAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each query value becomes "***" and a bare flag with no "=" is kept. The fragment is dropped,
  // and a URL with no query or an empty one comes back unchanged.
  const Case cases[] = {
      {"ws://127.0.0.1:18789", "ws://127.0.0.1:18789"},
      {"http://127.0.0.1:18789/?token=abc", "http://127.0.0.1:18789/?token=***"},
      {"ws://h/p?a=1&flag&token=x#frag", "ws://h/p?a=***&flag&token=***"},
      {"ws://h/?", "ws://h/?"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace marlune::mask
