#include "commands/config/config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <future>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "command/dispatch.hpp"
#include "commands/providers/providers.hpp"
#include "gateway/address.hpp"
#include "gateway/env_file.hpp"
#include "gateway/paths.hpp"
#include "gateway/store.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "unit/core/runner_env.hpp"

namespace marlune::config {
namespace {
using namespace marlune::gateway;

using marlune::testing::file_mode;
using marlune::testing::read_text;
using marlune::testing::write_text;
namespace stdfs = std::filesystem;
using J = nlohmann::json;

class ConfigTest : public marlune::testing::RunnerEnv {
 protected:
  std::string folder() const { return home_ + "/.brimhold"; }
  std::string doc_path() const { return folder() + "/brimhold.json"; }
  std::string env_path() const { return folder() + "/env"; }

  static command::Reply call(command::Reply (*fn)(const command::Args&), J args = J::object()) {
    return fn(command::Args("test_command", std::move(args)));
  }
  // The answer of a command that succeeded, parsed.
  static J answer(const command::Reply& r) {
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? J::parse(*r) : J();
  }
  J stored() const { return J::parse(read_text(doc_path())); }
};

// ---------------------------------------------------------------------------
// The document: file form, reading rules, the editing convention.

TEST_F(ConfigTest, DocumentRoundTripsThroughAnEdit) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // the file after an edit that changes nothing
  };
  const Case cases[] = {
      {"integers stay integers", R"({"n": 18789, "u": 18446744073709551615, "i": -9223372036854775808})",
       "{\n  \"i\": -9223372036854775808,\n  \"n\": 18789,\n  \"u\": 18446744073709551615\n}"},
      {"floats keep their fraction", R"({"a": 3.0, "b": 1e3, "c": 0.1, "d": -2.5})",
       "{\n  \"a\": 3.0,\n  \"b\": 1e3,\n  \"c\": 0.1,\n  \"d\": -2.5\n}"},
      {"keys sorted by bytes, empty containers inline", R"({"b": 1, "a": {"d": [], "c": {}}, "Z": true})",
       "{\n  \"Z\": true,\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}"},
      {"slash inside a key, UTF-8 and a tab", "{\"a/b\": \"中文\\tx\", \"q\": \"\\\"\\\\\"}",
       "{\n  \"a/b\": \"中文\\tx\",\n  \"q\": \"\\\"\\\\\"\n}"},
      {"arrays one element a line", R"({"l": [1, "x", null, false]})",
       "{\n  \"l\": [\n    1,\n    \"x\",\n    null,\n    false\n  ]\n}"},
      {"duplicate key keeps the last value", R"({"k": 1, "k": 2})", "{\n  \"k\": 2\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(doc_path(), c.before);
    ASSERT_TRUE(edit_gateway_config([](json::Value&) -> Status { return {}; }).ok());
    EXPECT_EQ(read_text(doc_path()), c.after);
  }
}

TEST_F(ConfigTest, SlashInsideAKeyIsAddressedWithItsEscape) {
  write_text(doc_path(), R"({"a/b": {"c~d": 1}})");
  ASSERT_TRUE(edit_gateway_config([](json::Value& doc) { return set_at_pointer(doc, "/a~1b/c~0d", 2); }).ok());
  EXPECT_EQ(read_text(doc_path()), "{\n  \"a/b\": {\n    \"c~d\": 2\n  }\n}");
}

TEST_F(ConfigTest, BadDocumentsAreReportedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::string content;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"comments", "{\n  // note\n  \"a\": 1\n}", "解析配置文件失败: "},
      {"trailing comma", R"({"a": 1,})", "解析配置文件失败: "},
      {"empty file", "", "解析配置文件失败: "},
      {"text after the value", R"({"a": 1} x)", "解析配置文件失败: "},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", "读取配置文件失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(doc_path(), c.content, 0640);
    auto got = call(&get_config);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().rfind(c.error_prefix, 0), 0u) << got.error();
    auto saved = call(&save_gateway_config, {{"url", "ws://127.0.0.1:18800"}, {"token", "t"}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), got.error());
    EXPECT_EQ(read_text(doc_path()), c.content);
    EXPECT_EQ(file_mode(doc_path()), 0640u);
  }
}

TEST_F(ConfigTest, AFolderAtTheDocumentPathIsAReadError) {
  stdfs::create_directories(doc_path());
  auto got = call(&get_config);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "读取配置文件失败: Is a directory (os error 21)");
  auto saved = call(&save_config, {{"config", {{"a", 1}}}});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("写入配置文件失败: ", 0), 0u) << saved.error();
  EXPECT_TRUE(stdfs::is_directory(doc_path()));
}

TEST_F(ConfigTest, GetAndSaveConfigCreateTheFolderOnlyOnWrite) {
  EXPECT_EQ(*call(&get_config), "{}");
  EXPECT_FALSE(stdfs::exists(folder()));

  ASSERT_EQ(*call(&save_config, {{"config", {{"a", 1}}}}), "\"配置已保存\"");
  EXPECT_EQ(read_text(doc_path()), "{\n  \"a\": 1\n}");
  EXPECT_EQ(file_mode(doc_path()), 0600u);
  EXPECT_EQ(file_mode(folder()), 0700u);

  // A file holding null (written by hand: the page cannot save one) reads
  // as null.
  write_text(doc_path(), "null", 0600);
  EXPECT_EQ(*call(&get_config), "null");
  // An edit of a null document makes it an object holding only what it sets.
  ASSERT_TRUE(call(&save_gateway_config, J::object()).ok());
  EXPECT_EQ(stored(), (J{{"gateway", {{"auth", {{"mode", "token"}}}, {"bind", "loopback"}, {"mode", "local"}, {"remote", J::object()}}}}));
}

// Every editing command starts from an object: any other root saved would
// break them all, so it is refused and the file kept.
TEST_F(ConfigTest, SaveConfigRefusesARootThatIsNotAnObject) {
  struct Case {
    J config;
    const char* kind;
  };
  const Case cases[] = {{42, "数字"}, {nullptr, " null"}, {"text", "文本"}, {J::array({1}), "数组"}, {true, "布尔值"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    write_text(doc_path(), R"({"keep": 1})");
    auto r = call(&save_config, {{"config", c.config}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("写入配置文件失败: 配置的根必须是 JSON 对象，而不是") + c.kind);
    EXPECT_EQ(read_text(doc_path()), R"({"keep": 1})");
    EXPECT_TRUE(call(&save_gateway_config, J::object()).ok());
  }
}

TEST_F(ConfigTest, AnExistingFileKeepsItsModeAndSymlinkTarget) {
  write_text(base_ + "/real.json", "{}", 0644);
  stdfs::create_directories(folder());
  stdfs::create_symlink(base_ + "/real.json", doc_path());
  ASSERT_TRUE(call(&save_config, {{"config", {{"x", 1}}}}).ok());
  EXPECT_TRUE(stdfs::is_symlink(doc_path()));
  EXPECT_EQ(read_text(base_ + "/real.json"), "{\n  \"x\": 1\n}");
  EXPECT_EQ(file_mode(base_ + "/real.json"), 0644u);
}

TEST_F(ConfigTest, EnsureObjectPath) {
  struct Case {
    const char* name;
    J doc;
    const char* pointer;
    J expected;              // the document afterwards
    std::string error;       // empty: success
  };
  const Case cases[] = {
      {"creates missing levels", J::object(), "/a/b", {{"a", {{"b", J::object()}}}}, ""},
      {"null levels become objects", {{"a", nullptr}}, "/a/b", {{"a", {{"b", J::object()}}}}, ""},
      {"null root becomes an object", nullptr, "/a", {{"a", J::object()}}, ""},
      {"existing objects keep their members", {{"a", {{"x", 1}}}}, "/a", {{"a", {{"x", 1}}}}, ""},
      {"text on the path", {{"a", {{"b", "x"}}}}, "/a/b/c", {{"a", {{"b", "x"}}}}, "修改配置失败: /a/b 不是 JSON 对象"},
      {"array on the path", {{"a", J::array({1})}}, "/a/b", {{"a", J::array({1})}}, "修改配置失败: /a 不是 JSON 对象"},
      {"number root", 5, "/a", 5, "修改配置失败: 配置文件的根不是 JSON 对象"},
      {"escaped key named in the error", {{"a/b", true}}, "/a~1b/c", {{"a/b", true}}, "修改配置失败: /a~1b 不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = c.doc;
    auto r = ensure_object_path(doc, c.pointer);
    EXPECT_EQ(r.ok(), c.error.empty());
    if (r.ok()) {
      EXPECT_TRUE((*r)->is_object());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(doc, c.expected);
  }
}

TEST_F(ConfigTest, EditingCommandsRefuseANonObjectLevelWithoutWriting) {
  const std::string content = R"({"gateway": "off"})";
  write_text(doc_path(), content);
  auto r = call(&save_gateway_config, {{"token", "t"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "修改配置失败: /gateway 不是 JSON 对象");
  auto t = call(&init_gateway_token);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "修改配置失败: /gateway 不是 JSON 对象");
  EXPECT_EQ(read_text(doc_path()), content);
}

TEST_F(ConfigTest, GatewayFolderFollowsHome) {
  EXPECT_EQ(get_gateway_home(), home_ + "/.brimhold");
  EXPECT_EQ(get_config_file_path(), join_config_file_path());
  EXPECT_EQ(get_env_file_path(), home_ + "/.brimhold/env");
  ::unsetenv("HOME");
  EXPECT_EQ(get_gateway_home(), "~/.brimhold");
  EXPECT_EQ(join_config_file_path(), "~/.brimhold/brimhold.json");

  // An empty HOME falls back to the account database (only the path is
  // formed here; nothing is read or written there).
  ::setenv("HOME", "", 1);
  process::set_locations_for_tests(process::Locations{root_, true});
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(get_gateway_home(), std::string(pw->pw_dir) + "/.brimhold");
}

TEST_F(ConfigTest, CommandsAreInTheTable) {
  const char* names[] = {"get_config",          "save_config",        "get_env_value",
                         "save_env_value",      "get_or_create_gateway_token", "init_gateway_token",
                         "get_dashboard_url",   "get_gateway_config", "save_gateway_config",
                         "get_agents",          "get_sandbox_config", "save_sandbox_config",
                         "validate_sandbox_config_cmd", "get_sandbox_status"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto table = command::command_table();
    const auto it = std::find_if(table.begin(), table.end(), [&](const command::Command& c) { return c.name == name; });
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->kind, command::Kind::Async);
  }
  // Through the dispatcher, with the arguments as the page sends them.
  std::promise<std::pair<bool, std::string>> done;
  ASSERT_TRUE(command::dispatch_command("save_env_value", R"({"key":"A","value":"x"})",
                                    [&](bool ok, std::string payload) { done.set_value({ok, std::move(payload)}); }));
  EXPECT_EQ(done.get_future().get(), std::make_pair(true, std::string("\"环境变量已保存\"")));
  EXPECT_EQ(read_text(env_path()), "export A=\"x\"");
}

// ---------------------------------------------------------------------------
// Env file

TEST_F(ConfigTest, EnvFileReading) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "A", std::nullopt},
      {"double quotes", "export A=\"x\"", "A", "x"},
      {"CRLF lines", "export A=\"1\"\r\nexport B=\"2\"\r\n", "B", "2"},
      {"indented line", "  \texport A=\"v\"", "A", "v"},
      {"single quotes", "export A='v'", "A", "v"},
      {"no quotes", "export A=v w", "A", "v w"},
      {"empty value", "export A=\"\"", "A", ""},
      {"prefix repeated: read as the gateway is started with it", "export A=export A=v", "A", "export A=v"},
      {"A is not AB", "export AB=\"1\"", "A", std::nullopt},
      {"AB is not A", "export A=\"1\"", "AB", std::nullopt},
      {"the last line wins, as for the gateway", "# c\nexport A=\"1\"\nexport A=\"2\"", "A", "2"},
      {"every form the gateway reads", "A=\"1\"\nexport  A=\"2\"", "A", "2"},
      {"a comment is not read", "export A=\"1\"\n# export A=\"2\"", "A", "1"},
      {"invalid UTF-8", "export A=\"\xff\"", "A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder());
    if (c.file) write_text(env_path(), *c.file);
    EXPECT_EQ(get_env_file_value(env_path(), c.key), c.expected);
    auto reply = call(&get_env_value, {{"key", c.key}});
    EXPECT_EQ(answer(reply), c.expected ? J(*c.expected) : J(nullptr));
  }
}

TEST_F(ConfigTest, EnvFileWriting) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    const char* key;
    const char* value;
    std::string after;   // the file afterwards (unchanged on failure)
    bool ok;
  };
  const Case cases[] = {
      {"new file", std::nullopt, "A", "x", "export A=\"x\"", true},
      {"replaced in place, final line feed dropped", "# c\nexport A=\"x\"\n\nexport B=\"2\"\n", "A", "y",
       "# c\nexport A=\"y\"\n\nexport B=\"2\"", true},
      {"CRLF rewritten with line feeds", "export B=\"1\"\r\n# c\r\n", "A", "x", "export B=\"1\"\n# c\nexport A=\"x\"", true},
      // Every carriage return before a line's end goes at once, so that each
      // later save does not take one more from a line it leaves alone.
      // Likewise blank lines at the end, which one save would otherwise take
      // one at a time.
      {"blank lines at the end go at once", "export A=\"1\"\n\n\n", "A", "x", "export A=\"x\"", true},
      {"runs of CR before a line end", "# c\r\r\nexport B=\"1\"\r\r", "A", "x", "# c\nexport B=\"1\"\nexport A=\"x\"", true},
      // Every line that sets the name gets the value, so no line left with an
      // old value can be the one the gateway takes.
      {"every line for the name replaced", "export A=\"1\"\nexport A=\"2\"", "A", "3", "export A=\"3\"\nexport A=\"3\"", true},
      {"indented line is replaced", "# c\n  export A=\"x\"\nexport A=\"z\"", "A", "y",
       "# c\nexport A=\"y\"\nexport A=\"y\"", true},
      {"AB untouched by A", "export AB=\"1\"", "A", "2", "export AB=\"1\"\nexport A=\"2\"", true},
      {"unicode value", std::nullopt, "_K9", "值 'q' 字", "export _K9=\"值 'q' 字\"", true},
      {"double quote refused", "keep", "A", "a\"b", "keep", false},
      {"dollar refused", "keep", "A", "$HOME", "keep", false},
      {"backslash refused", "keep", "A", "a\\b", "keep", false},
      {"backquote refused", "keep", "A", "`id`", "keep", false},
      {"line break refused", "keep", "A", "a\nexport B=1", "keep", false},
      {"carriage return refused", "keep", "A", "a\r", "keep", false},
      {"blank in key refused", "keep", "A B", "x", "keep", false},
      {"leading digit refused", "keep", "1A", "x", "keep", false},
      {"empty key refused", "keep", "", "x", "keep", false},
      {"non-ASCII key refused", "keep", "É", "x", "keep", false},
      {"value that is not UTF-8 refused", "keep", "A", "a\xff", "keep", false},
      {"leading single quote refused", "keep", "A", "'x", "keep", false},
      {"trailing single quote refused", "keep", "A", "x'", "keep", false},
      {"lone single quote refused", "keep", "A", "'", "keep", false},
      {"file not UTF-8 is never rewritten", "export B=\"\xff\"", "A", "x", "export B=\"\xff\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder());
    if (c.before) write_text(env_path(), *c.before);
    auto reply = call(&save_env_value, {{"key", c.key}, {"value", c.value}});
    ASSERT_EQ(reply.ok(), c.ok) << (reply.ok() ? *reply : reply.error());
    if (c.ok) {
      EXPECT_EQ(*reply, "\"环境变量已保存\"");
    } else {
      EXPECT_EQ(reply.error().rfind("保存环境变量失败: ", 0), 0u) << reply.error();
    }
    EXPECT_EQ(read_text(env_path()), c.after);
  }
}

TEST_F(ConfigTest, EnvFileModesAndUnreadableFiles) {
  ASSERT_TRUE(set_env_file_value("A", "x").ok());
  EXPECT_EQ(file_mode(env_path()), 0600u);
  EXPECT_EQ(file_mode(folder()), 0700u);
  // An existing file keeps its mode.
  ::chmod(env_path().c_str(), 0640);
  ASSERT_TRUE(set_env_file_value("B", "y").ok());
  EXPECT_EQ(file_mode(env_path()), 0640u);

  // A file that exists but cannot be read is never rewritten.
  stdfs::remove(env_path());
  stdfs::create_directories(env_path());
  auto r = call(&save_env_value, {{"key", "A"}, {"value", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "保存环境变量失败: Is a directory (os error 21)");
  EXPECT_TRUE(stdfs::is_directory(env_path()));
  auto keyed = get_env_file_value(std::string("A"));
  ASSERT_FALSE(keyed.ok());
  EXPECT_EQ(answer(call(&get_env_value, {{"key", "A"}})), J(nullptr));
}

// ---------------------------------------------------------------------------
// Gateway address and token

TEST_F(ConfigTest, MaskSecretCountsCharacters) {
  struct Case {
    std::string secret;
    std::string masked;
  };
  const std::string token48 = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"", ""},
      {"a", "****"},
      {"12345678", "****"},
      {"123456789", "1234****"},
      {"0123456789abcdef", "0123****"},
      {"0123456789abcdefg", "0123****defg"},
      {token48, "0123****cdef"},
      {"六个汉字文本", "****"},
      {"一二三四五六七八九十", "一二三四****"},
      {"一二三四五六七八九十一二三四五六七", "一二三四****四五六七"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask::mask_secret(c.secret), c.masked) << c.secret;
}

bool is_token48(const J& v) {
  if (!v.is_string()) return false;
  const auto s = v.get<std::string>();
  return s.size() == 48 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ConfigTest, InitGatewayTokenCreatesTheSection) {
  write_text(doc_path(), R"({"other": {"k": 1}})");
  auto masked = answer(call(&init_gateway_token));
  const J doc = stored();
  const J& token = doc["gateway"]["auth"]["token"];
  ASSERT_TRUE(is_token48(token)) << doc.dump();
  EXPECT_EQ(masked, mask::mask_secret(token.get<std::string>()));
  EXPECT_EQ(doc, (J{{"gateway",
                     {{"auth", {{"mode", "token"}, {"token", token}}}, {"bind", "loopback"}, {"mode", "local"}, {"port", 18789}}},
                    {"other", {{"k", 1}}}}));
  // The token now stays the same, and nothing is rewritten.
  const std::string bytes = read_text(doc_path());
  write_text(doc_path(), bytes, 0644);
  EXPECT_EQ(answer(call(&get_or_create_gateway_token)), token);
  EXPECT_EQ(read_text(doc_path()), bytes);
  EXPECT_EQ(file_mode(doc_path()), 0644u);
}

TEST_F(ConfigTest, StoredTokensThatAreNotUsableAreReplaced) {
  const char* docs[] = {R"({"gateway": {"auth": {"token": ""}}})", R"({"gateway": {"auth": {"token": 5}}})",
                        R"({"gateway": {"auth": null}, "x": 1})", "null"};
  for (const char* before : docs) {
    SCOPED_TRACE(before);
    write_text(doc_path(), before);
    EXPECT_TRUE(is_token48(answer(call(&get_or_create_gateway_token))));
    EXPECT_TRUE(is_token48(stored()["gateway"]["auth"]["token"]));
  }
}

TEST_F(ConfigTest, DashboardUrlNamesTheConfiguredPort) {
  struct Case {
    const char* name;
    const char* doc;
    const char* expected;  // nullptr: a token was created, 18789 and the new token
    int stored_port;
  };
  const Case cases[] = {
      // Creating the token also stores the default port, so that is the one named.
      {"no token yet", R"({"gateway": {"port": 18800}})", nullptr, 18789},
      {"another port, token percent-encoded", R"({"gateway": {"port": 18800, "auth": {"token": "a b&c/é?#=%"}}})",
       "http://127.0.0.1:18800?token=a%20b%26c%2F%C3%A9%3F%23%3D%25", 18800},
      {"port beyond 65535 is absent", R"({"gateway": {"port": 70000, "auth": {"token": "t"}}})",
       "http://127.0.0.1:18789?token=t", 70000},
      {"port as text is absent", R"({"gateway": {"port": "18800", "auth": {"token": "t"}}})",
       "http://127.0.0.1:18789?token=t", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(doc_path(), c.doc);
    auto url = answer(call(&get_dashboard_url)).get<std::string>();
    if (c.expected) {
      EXPECT_EQ(url, c.expected);
    } else {
      const std::string token = stored()["gateway"]["auth"]["token"];
      EXPECT_EQ(url, "http://127.0.0.1:18789?token=" + token);
    }
    if (c.stored_port >= 0) EXPECT_EQ(stored()["gateway"]["port"], c.stored_port);
  }
}

TEST_F(ConfigTest, GatewayConfigView) {
  struct Case {
    const char* name;
    const char* doc;
    J expected;
  };
  const Case cases[] = {
      {"no file", nullptr, {{"url", "ws://127.0.0.1:18789"}, {"token_masked", nullptr}, {"token_full", nullptr}, {"password", nullptr}}},
      {"port, token and password", R"({"gateway": {"port": 18800, "auth": {"token": "0123456789", "password": "pw"}}})",
       {{"url", "ws://127.0.0.1:18800"}, {"token_masked", "0123****"}, {"token_full", "0123456789"}, {"password", "pw"}}},
      {"empty token is shown", R"({"gateway": {"auth": {"token": ""}}})",
       {{"url", "ws://127.0.0.1:18789"}, {"token_masked", ""}, {"token_full", ""}, {"password", nullptr}}},
      {"port beyond 65535 is absent", R"({"gateway": {"port": 70000}})",
       {{"url", "ws://127.0.0.1:18789"}, {"token_masked", nullptr}, {"token_full", nullptr}, {"password", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder());
    if (c.doc) write_text(doc_path(), c.doc);
    auto r = call(&get_gateway_config);
    ASSERT_TRUE(r.ok()) << r.error();
    // Field order is part of the answer.
    const auto got = nlohmann::ordered_json::parse(*r);
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "token_masked", "token_full", "password"}));
    EXPECT_EQ(J::parse(*r), c.expected);
  }
}

TEST_F(ConfigTest, StoredPortStrings) {
  struct Case {
    const char* stored;
    int port;
  };
  const Case cases[] = {{"18800", 18800}, {"1", 1},        {"65535", 65535}, {"65536", 18789}, {"70000", 18789},
                        {"0", 18789},     {"-5", 18789},   {"3.5", 18789},   {"18800.0", 18789}, {"\"18800\"", 18789},
                        {"null", 18789},  {"true", 18789}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(gateway_port_of(J::parse(std::string(R"({"gateway": {"port": )") + c.stored + "}}")), c.port);
  }
}

TEST_F(ConfigTest, SavedAddressPortStrings) {
  struct Case {
    const char* url;
    std::optional<int> port;  // port stored afterwards; nullopt: unchanged 1234
    bool ok;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:18800", 18800, true},
      {"ws://127.0.0.1:18800/", std::nullopt, true},
      {"18800", 18800, true},
      {"ws://h:+18800", 18800, true},
      {"ws://h:00080", 80, true},
      {"ws://h:", std::nullopt, true},
      {"ws://h:abc", std::nullopt, true},
      {"ws://h:-1", std::nullopt, true},
      {"ws://h:++1", std::nullopt, true},
      {"wss://gateway.example", std::nullopt, true},
      {"ws://h:0", std::nullopt, false},
      {"ws://h:65536", std::nullopt, false},
      {"ws://h:99999999999999999999999", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string before = R"({"gateway": {"port": 1234}})";
    write_text(doc_path(), before);
    auto r = call(&save_gateway_config, {{"url", c.url}});
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    if (!c.ok) {
      EXPECT_NE(r.error().find("65535"), std::string::npos) << r.error();
      EXPECT_EQ(read_text(doc_path()), before);
      continue;
    }
    EXPECT_EQ(stored()["gateway"]["port"], c.port.value_or(1234));
  }
}

TEST_F(ConfigTest, SaveGatewayConfigKeepsWhatIsNotGiven) {
  write_text(doc_path(), R"({"gateway": {"auth": {"password": "old", "token": "keep"}, "custom": 1}})");
  ASSERT_EQ(*call(&save_gateway_config, {{"url", "ws://127.0.0.1:18800"}, {"token", "x"}, {"password", nullptr}}),
            "\"Gateway 配置已保存\"");
  EXPECT_EQ(stored(), (J{{"gateway",
                          {{"auth", {{"mode", "token"}, {"password", "old"}, {"token", "x"}}},
                           {"bind", "loopback"},
                           {"custom", 1},
                           {"mode", "local"},
                           {"port", 18800},
                           {"remote", {{"token", "x"}}}}}}));
  // Empty texts leave the stored token and password in place.
  ASSERT_TRUE(call(&save_gateway_config, {{"token", ""}, {"password", ""}}).ok());
  EXPECT_EQ(stored()["gateway"]["auth"]["token"], "x");
  EXPECT_EQ(stored()["gateway"]["auth"]["password"], "old");
  ASSERT_TRUE(call(&save_gateway_config, {{"password", "new"}}).ok());
  EXPECT_EQ(stored()["gateway"]["auth"]["password"], "new");
}

// An edit writes back every number it did not change exactly as the file
// had it, wherever it stands.
TEST_F(ConfigTest, KeptNumbersKeepTheirText) {
  const char* const lexemes[] = {
      "18446744073709551616", "123456789012345678901234567890", "-9223372036854775809", "-0", "1E5", "1e5", "1.50",
      "0.1e1", "1.0e+2", "3.14159265358979323846264338327950288", "2.5E-10", "0.000001", "1e-400", "1e300", "-0.0",
      "1.5", "42",
  };
  for (const char* lexeme : lexemes) {
    SCOPED_TRACE(lexeme);
    const std::string n(lexeme);
    const std::string doc = "{\n  \"gateway\": {\n    \"custom\": " + n + ",\n    \"list\": [\n      " + n +
                            "\n    ]\n  },\n  \"top\": " + n + "\n}";
    write_text(doc_path(), doc);
    ASSERT_TRUE(call(&save_gateway_config, {{"token", "t"}}).ok());
    const std::string after = read_text(doc_path());
    EXPECT_NE(after.find("\"custom\": " + n + ",\n"), std::string::npos) << after;
    EXPECT_NE(after.find("\"list\": [\n      " + n + "\n    ]"), std::string::npos) << after;
    EXPECT_NE(after.find("\"top\": " + n + "\n}"), std::string::npos) << after;
  }
}

// ---------------------------------------------------------------------------
// Agent summary

TEST_F(ConfigTest, AgentSummary) {
  struct Case {
    const char* name;
    const char* doc;
    J agents_after_builtin;
    const char* default_id;
    J builtin_model;
  };
  const J primary = "p/m";
  const Case cases[] = {
      {"no document", nullptr, J::array(), "default", nullptr},
      {"list not an array", R"({"agents": {"list": {}, "defaults": {"model": {"primary": "p/m"}}}})", J::array(),
       "default", primary},
      {"one default agent",
       R"({"agents": {"defaults": {"model": {"primary": "p/m"}}, "list": [{"id": "a", "default": true}]}})",
       J::array({{{"id", "a"}, {"name", "a"}, {"description", nullptr}, {"avatar", nullptr}, {"isDefault", true}, {"model", "p/m"}}}),
       "a", primary},
      {"last marked default wins, duplicates listed",
       R"({"agents": {"list": [{"id": "a", "default": true}, {"id": "a", "default": true, "name": "A2"}]}})",
       J::array({{{"id", "a"}, {"name", "a"}, {"description", nullptr}, {"avatar", nullptr}, {"isDefault", true}, {"model", nullptr}},
                 {{"id", "a"}, {"name", "A2"}, {"description", nullptr}, {"avatar", nullptr}, {"isDefault", true}, {"model", nullptr}}}),
       "a", nullptr},
      {"skipped and filled elements",
       R"({"agents": {"defaults": {"model": {"primary": "p/m"}}, "list": [
            {"id": "default", "name": "x"}, {"id": 5}, {"name": "no id"}, 7,
            {"id": "b", "name": null, "description": "d", "identity": {"emoji": "🐱"}, "model": "q/n", "default": "yes"},
            {"id": "c", "avatar": "🐶", "identity": {"emoji": "🐱"}, "model": {"primary": "own/x"}}]}})",
       J::array({{{"id", "b"}, {"name", "b"}, {"description", "d"}, {"avatar", "🐱"}, {"isDefault", false}, {"model", "p/m"}},
                 {{"id", "c"}, {"name", "c"}, {"description", nullptr}, {"avatar", "🐶"}, {"isDefault", false}, {"model", "own/x"}}}),
       "default", primary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder());
    if (c.doc) write_text(doc_path(), c.doc);
    auto r = call(&get_agents);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto got = nlohmann::ordered_json::parse(*r);
    EXPECT_EQ(got.begin().key(), "agents");
    EXPECT_EQ(got["defaultId"], c.default_id);
    J expected = J::array({{{"id", "default"},
                            {"name", "默认助手"},
                            {"description", "通用AI助手，使用配置的主模型进行对话"},
                            {"avatar", "🤖"},
                            {"isDefault", true},
                            {"model", c.builtin_model}}});
    for (const auto& a : c.agents_after_builtin) expected.push_back(a);
    EXPECT_EQ(J::parse(got["agents"].dump()), expected);
    std::vector<std::string> keys;
    for (auto it = got["agents"][0].begin(); it != got["agents"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "avatar", "isDefault", "model"}));
  }
  write_text(doc_path(), "{");
  auto bad = call(&get_agents);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("解析配置文件失败: ", 0), 0u);
}

// ---------------------------------------------------------------------------
// Secrets never reach a log line, even at debug level.

TEST_F(ConfigTest, SecretsStayOutOfTheLog) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  log::init("debug", "never", false);
  const J config = {{"apiKey", "S-api"},
                    {"channels", {{"slack", {{"botToken", "S-bot"}, {"appSecret", {"S-nested"}}, {"name", "visible-name"}}}}},
                    {"PASSWORD", "S-pass"},
                    {"port", 18789}};
  ASSERT_TRUE(call(&save_config, {{"config", config}}).ok());
  ASSERT_TRUE(call(&save_gateway_config, {{"token", "S-token-saved"}, {"password", "S-pw-saved"}}).ok());
  ASSERT_TRUE(call(&get_gateway_config).ok());
  ASSERT_TRUE(call(&save_env_value, {{"key", "K"}, {"value", "S-env"}}).ok());
  ASSERT_TRUE(call(&get_env_value, {{"key", "K"}}).ok());
  stdfs::remove(doc_path());
  const std::string created = answer(call(&get_dashboard_url)).get<std::string>();
  log::set_sink(nullptr);
  log::init("", "never", false);

  std::string all;
  for (const auto& l : lines) all += l;
  const std::string token = stored()["gateway"]["auth"]["token"];
  // The masked form keeps the first four characters, so only whole secrets count.
  for (const std::string& secret : {std::string("S-api"), std::string("S-bot"), std::string("S-nested"),
                                    std::string("S-pass"), std::string("S-token-saved"), std::string("S-pw-saved"),
                                    std::string("S-env"), token}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  }
  // The saved document is described by its key names only.
  for (const char* shown : {"[保存配置] 写入 ", "变更的顶层键: PASSWORD, apiKey, channels, port", "[保存环境变量] 保存环境变量: K", "K=*** (已脱敏)",
                            "Token: S-to****", "[Gateway Token] 生成新 Token: ",
                            // An address in a line keeps no query value, not even a part of one.
                            "[Dashboard URL] ✓ URL: http://127.0.0.1:18789?token=***"}) {
    EXPECT_NE(all.find(shown), std::string::npos) << shown;
  }
  EXPECT_NE(created.find(token), std::string::npos);
}

// The commands that read or receive the whole document say at debug level
// what they read or changed (key names, sizes), never its content: a secret
// a name-based mask does not recognise (an address's user name, password,
// query value or fragment, a header, a cookie, a signed hook, a variable of
// any name) never reaches a line.
TEST_F(ConfigTest, DebugLinesNeverHoldTheDocument) {
  struct Row {
    const char* kind;
    const char* pointer;  // where the secret is stored
    const char* value;
    const char* secret;  // the part that must not appear
    const char* top_key;
  };
  const Row rows[] = {
      {"address user name", "/models/providers/p/baseUrl", "https://u-secret-name@llm.example/v1", "u-secret-name",
       "models"},
      {"address password", "/models/providers/p/baseUrl", "https://me:p-secret-pass@llm.example/v1",
       "p-secret-pass", "models"},
      {"address query value", "/models/providers/p/baseUrl", "https://llm.example/v1?api-version=1&sig=q-secret-val",
       "q-secret-val", "models"},
      {"address fragment", "/models/providers/p/baseUrl", "https://llm.example/v1#f-secret-frag", "f-secret-frag",
       "models"},
      {"header", "/models/providers/p/headers/Authorization", "Bearer h-secret-auth", "h-secret-auth", "models"},
      {"channel cookie", "/channels/web/cookie", "sid=c-secret-cookie", "c-secret-cookie", "channels"},
      {"signed hook", "/channels/feishu/webhookUrl", "https://open.example/hook/abc?sign=w-secret-sign&t=1",
       "w-secret-sign", "channels"},
      {"variable of any name", "/env/vars/GITHUB_PAT", "ghp_v-secret-pat", "v-secret-pat", "env"},
  };
  struct Command {
    const char* name;
    std::function<command::Reply(const J& doc)> run;
    const char* line;  // the debug line that speaks of the document
  };
  const Command commands[] = {
      {"get_ai_config",
       [&](const J& doc) {
         write_text(doc_path(), doc.dump());
         return call(&providers::get_ai_config);
       },
       "[AI 配置] 已读取配置"},
      {"save_config", [&](const J& doc) { return call(&save_config, {{"config", doc}}); }, "[保存配置] "},
  };
  for (const Command& cmd : commands) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(cmd.name) + ": " + row.kind);
      stdfs::remove_all(folder());
      J doc = {{"gateway", {{"port", 18789}}}};
      doc[J::json_pointer(row.pointer)] = row.value;
      std::vector<std::string> lines;
      log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
      log::init("debug", "never", false);
      auto r = cmd.run(doc);
      log::set_sink(nullptr);
      log::init("", "never", false);
      ASSERT_TRUE(r.ok()) << r.error();
      std::string all;
      bool said = false;
      for (const auto& l : lines) {
        all += l;
        if (l.find(" DEBUG ") != std::string::npos && l.find(cmd.line) != std::string::npos) {
          said = true;
          // What was read or changed, by key name.
          EXPECT_NE(l.find(row.top_key), std::string::npos) << l;
        }
      }
      EXPECT_EQ(all.find(row.secret), std::string::npos) << all;
      EXPECT_TRUE(said) << all;
    }
  }
}

// ---------------------------------------------------------------------------
// Concurrency: every read-modify-write holds the file's lock.

TEST_F(ConfigTest, ConcurrentSavesLoseNothing) {
  constexpr int kThreads = 100;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  std::vector<std::string> tokens(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto env = call(&save_env_value, {{"key", "K" + std::to_string(i)}, {"value", std::to_string(i)}});
      if (!env) errors[i] += env.error();
      auto gw = call(&save_gateway_config, {{"url", "ws://127.0.0.1:" + std::to_string(20000 + i)}});
      if (!gw) errors[i] += gw.error();
      auto mark = edit_gateway_config(
          [&](json::Value& doc) { return set_at_pointer(doc, "/marks/m" + std::to_string(i), i); });
      if (!mark) errors[i] += mark.error();
      auto token = gateway::get_or_create_gateway_token();
      if (token) tokens[i] = *token; else errors[i] += token.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << i;

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(get_env_file_value(env_path(), "K" + std::to_string(i)), std::to_string(i));
  }
  const J doc = stored();
  ASSERT_EQ(doc["marks"].size(), static_cast<size_t>(kThreads));
  // One token for everyone: creation happened once, under the lock.
  for (const auto& t : tokens) EXPECT_EQ(t, doc["gateway"]["auth"]["token"]);
  const int port = doc["gateway"]["port"];
  EXPECT_TRUE(port == 18789 || (port >= 20000 && port < 20000 + kThreads)) << port;
}

}  // namespace
}  // namespace marlune::config
