#include "core/mask.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"

namespace marlune::mask {
namespace {

using json::Value;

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

TEST(LoggableUrl, QueryValuesAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:18789", "ws://127.0.0.1:18789"},
      {"http://127.0.0.1:18789/?token=abc", "http://127.0.0.1:18789/?token=***"},
      {"ws://h/p?a=1&flag&token=x#frag", "ws://h/p?a=***&***&token=***"},
      // A piece without "=" may be a token all by itself.
      {"h:1/?SECRETTOKEN", "h:1/?***"},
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

// The page masks the addresses in its log lines by the same rule: both
// suites read one table.
TEST(LoggableUrl, MasksAddressesAsThePageDoes) {
  const auto text = fs::read_file(std::string(MARLUNE_SOURCE_DIR) + "/tests/fixtures/masked_addresses.json");
  ASSERT_TRUE(text.ok()) << text.error();
  const auto table = Value::parse(*text);
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    SCOPED_TRACE(row.at("what").get<std::string>());
    const std::string out = row.at("out").get<std::string>();
    EXPECT_EQ(loggable_url(row.at("in").get<std::string>()), out);
    EXPECT_EQ(loggable_url(out), out) << "masking twice changes nothing";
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
