// Channel settings (document and env test targets) and channel plug-ins:
// the functions over the document and texts, then the commands end to end.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/channels/channels.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "gateway/env_file.hpp"
#include "support/json_texts.hpp"
#include "support/processes.hpp"

namespace marlune::channels {
namespace {

using json::Value;

// Parses JSON text into a Value; the tests use it to build documents, settings and expected
// results from literals.
Value J(const char* text) { return Value::parse(text); }

// Builds a ChannelConfig whose id and channel_type are both the given id, copying each top-level
// member of the parsed config into c.config. For example, channel("qq", R"({"appId":"1"})", false)
// gives a disabled qq record holding appId "1". The config text must parse to an object for
// items() to yield its members.
ChannelConfig channel(const char* id, const char* config, bool enabled = true) {
  ChannelConfig c;
  c.id = id;
  c.channel_type = id;
  c.enabled = enabled;
  const Value settings = J(config);
  for (const auto& [k, v] : settings.items()) c.config[k] = v;
  return c;
}

// ---------------------------------------------------------------------------
// Keys and names

TEST(ChannelTable, OrderAndEnvKeys) {
  // The order channel_types() must keep. Listing rows come out in this order, so row 0 of
  // get_channels_config is telegram and row 1 is discord.
  const char* order[] = {"telegram", "discord", "slack", "feishu", "whatsapp", "imessage", "wecom", "qq", "dingtalk"};
  // ASSERT rather than EXPECT: if the sizes differ, the loop below would index past the end of one
  // of the two.
  ASSERT_EQ(channel_types().size(), std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(channel_types()[i].id, order[i]);

  struct Case {
    const char* id;
    const char* field;
    const char* key;
  };
  // Each env key is BRIMHOLD_, the channel id, an underscore and the field, all upper-cased. The
  // straße case gives STRASSE: ß becomes two letters, so the upper-casing is full case mapping and
  // cannot be done one byte at a time.
  const Case cases[] = {
      {"telegram", "userId", "BRIMHOLD_TELEGRAM_USERID"},
      {"discord", "testChannelId", "BRIMHOLD_DISCORD_TESTCHANNELID"},
      {"feishu", "testChatId", "BRIMHOLD_FEISHU_TESTCHATID"},
      {"straße", "userId", "BRIMHOLD_STRASSE_USERID"},  // full case mapping, not per byte
  };
  for (const auto& c : cases) EXPECT_EQ(env_key(c.id, c.field), c.key);
}

// is_valid_channel_type is checked before a channel type can reach a command line. The cases
// accept ASCII letters of either case, digits, underscores and dashes, with a dash allowed at the
// end but not at the start. They refuse the empty name, option-like names, spaces, shell
// characters, slashes, line breaks and non-ASCII text.
TEST(ChannelTypeCheck, OnlyPlainNamesReachACommandLine) {
  struct Case {
    const char* type;
    bool ok;
  };
  const Case cases[] = {
      {"telegram", true}, {"my_chan-2", true}, {"QQ", true},     {"", false},      {"-h", false},
      {"--help", false},  {"a b", false},      {"a;b", false},   {"a/b", false},   {"飞书", false},
      {"a\nb", false},    {"$(x)", false},     {"a-", true},     {"_x", true},
  };
  // Streaming the type names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(is_valid_channel_type(c.type), c.ok) << c.type;
}

// ---------------------------------------------------------------------------
// Listing

TEST(ChannelList, StoredSettingsAndEnvTargets) {
  // One listing case: the stored document, the environment the lookup sees, the row to check, and
  // the enabled flag and config expected on that row.
  struct Case {
    const char* name;
    const char* doc;
    std::map<std::string, std::string> env;
    const char* row;  // the row checked
    bool enabled;
    const char* config;
  };
  // These cases show how a row is switched on. A stored flag of true, any stored setting, or the
  // row's own env target each switch it on; a flag of any type other than bool counts as off. An
  // env target overrides a stored key of the same name, and a channels section that is not an
  // object is ignored.
  const Case cases[] = {
      {"nothing stored", "{}", {}, "telegram", false, "{}"},
      {"stored off but with a setting counts as on",
       R"({"channels":{"slack":{"enabled":false,"botToken":"x"}}})", {}, "slack", true, R"({"botToken":"x"})"},
      {"stored on alone", R"({"channels":{"whatsapp":{"enabled":true}}})", {}, "whatsapp", true, "{}"},
      {"a non-bool flag counts as off", R"({"channels":{"imessage":{"enabled":"yes"}}})", {}, "imessage", false, "{}"},
      {"env target alone switches the row on",
       "{}", {{"BRIMHOLD_TELEGRAM_USERID", "42"}}, "telegram", true, R"({"userId":"42"})"},
      {"env target wins over a stored key of the same name",
       R"({"channels":{"feishu":{"testChatId":"old","appId":"a"}}})", {{"BRIMHOLD_FEISHU_TESTCHATID", "oc_1"}}, "feishu",
       true, R"({"appId":"a","testChatId":"oc_1"})"},
      {"only the row's own target field is read",
       "{}", {{"BRIMHOLD_TELEGRAM_TESTCHATID", "x"}}, "telegram", false, "{}"},
      {"channels of another type are ignored", R"({"channels":["telegram"]})", {}, "telegram", false, "{}"},
      {"number, list and object settings come back unchanged",
       R"({"channels":{"discord":{"n":1.5,"l":[1,"a"],"o":{"k":null}}}})", {}, "discord", true,
       R"({"n":1.5,"l":[1,"a"],"o":{"k":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup passed to build_channel_list in place of the process environment, so each case
    // decides exactly which variables exist. A key not in the map gives nullopt, which reads as
    // unset.
    const auto env = [&](const std::string& key) -> std::optional<std::string> {
      auto it = c.env.find(key);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // The list has nine rows, one per table entry, whatever the document holds, even for an empty
    // document.
    const auto list = build_channel_list(J(c.doc), env);
    ASSERT_EQ(list.size(), 9u);
    for (const auto& row : list) {
      EXPECT_EQ(row.id, row.channel_type);
      // Every row is checked for id equal to channel_type; only the case's own row is checked any
      // further.
      if (row.id != c.row) continue;
      EXPECT_EQ(row.enabled, c.enabled);
      // Rebuilds row.config as a Value object so that it can be compared with the parsed expected
      // config.
      Value cfg = Value::object();
      for (const auto& [k, v] : row.config) cfg[k] = v;
      EXPECT_EQ(cfg, J(c.config));
    }
  }
}

// Comparing dumped text fixes both the member order (id, channel_type, enabled, config) and the
// way a false flag is written.
TEST(ChannelList, RecordJsonKeepsFieldOrder) {
  EXPECT_EQ(channel_config_json(channel("qq", R"({"appId":"1"})", false)).dump(),
            R"({"id":"qq","channel_type":"qq","enabled":false,"config":{"appId":"1"}})");
}

// ---------------------------------------------------------------------------
// Saving and clearing on the document

TEST(ChannelSave, DocumentAndEnvTargets) {
  using Env = std::vector<EnvChange>;
  // One save case: the document before, the record saved, the document expected after, and the env
  // changes apply_save_channel must return. Each change is a field, its env key and a new value,
  // where nullopt means the key is to be removed.
  struct Case {
    const char* name;
    const char* before;
    ChannelConfig channel;
    const char* after;
    Env env;
  };
  // Test target fields (userId, testChatId, testChannelId) never land in channels.<id>: a text
  // value goes to the returned env changes, a null becomes a removal, and a number is dropped with
  // no change at all. The stored flag is true unless the settings carry their own enabled, and a
  // null enabled leaves it on. The plug-in entry is always switched on, and the allow list gains
  // the id only once.
  const Case cases[] = {
      {"first save creates every section; the target goes to env only",
       "{}", channel("telegram", R"({"botToken":"b","userId":"7"})"),
       R"({"channels":{"telegram":{"botToken":"b","enabled":true}},)"
       R"("plugins":{"allow":["telegram"],"entries":{"telegram":{"enabled":true}}}})",
       {{"userId", "BRIMHOLD_TELEGRAM_USERID", "7"}}},
      {"second save adds no duplicate to the allow list and keeps what it does not name",
       R"({"channels":{"telegram":{"enabled":true,"old":1}},)"
       R"("plugins":{"allow":["x","telegram"],"entries":{"telegram":{"enabled":false,"extra":2}}}})",
       channel("telegram", R"({"botToken":"b"})"),
       R"({"channels":{"telegram":{"botToken":"b","enabled":true,"old":1}},)"
       R"("plugins":{"allow":["x","telegram"],"entries":{"telegram":{"enabled":true,"extra":2}}}})",
       {}},
      {"a null removes the setting or the test target; the switch stays on",
       R"({"channels":{"discord":{"enabled":true,"dmPolicy":"open","keep":""}}})",
       channel("discord", R"({"dmPolicy":null,"enabled":null,"testChannelId":null})"),
       R"({"channels":{"discord":{"enabled":true,"keep":""}},)"
       R"("plugins":{"allow":["discord"],"entries":{"discord":{"enabled":true}}}})",
       {{"testChannelId", "BRIMHOLD_DISCORD_TESTCHANNELID", std::nullopt}}},
      {"a null for a test target also removes one stored in the channel's entry, of any target field",
       R"({"channels":{"wecom":{"enabled":true,"botId":"b","userId":"u1","testChatId":7,"keep":[1]}}})",
       channel("wecom", R"({"userId":null,"testChatId":null})"),
       R"({"channels":{"wecom":{"enabled":true,"botId":"b","keep":[1]}},)"
       R"("plugins":{"allow":["wecom"],"entries":{"wecom":{"enabled":true}}}})",
       {{"testChatId", "BRIMHOLD_WECOM_TESTCHATID", std::nullopt}, {"userId", "BRIMHOLD_WECOM_USERID", std::nullopt}}},
      {"a record saying disabled is still stored on; a setting named enabled wins",
       "{}", channel("slack", R"({"enabled":false,"testChannelId":"C1"})", false),
       R"({"channels":{"slack":{"enabled":false}},"plugins":{"allow":["slack"],"entries":{"slack":{"enabled":true}}}})",
       {{"testChannelId", "BRIMHOLD_SLACK_TESTCHANNELID", "C1"}}},
      {"a numeric target is dropped everywhere",
       "{}", channel("qq", R"({"userId":12345,"appId":"a"})"),
       R"({"channels":{"qq":{"appId":"a","enabled":true}},"plugins":{"allow":["qq"],"entries":{"qq":{"enabled":true}}}})",
       {}},
      {"any target field goes to env under this channel's key",
       "{}", channel("telegram", R"({"testChatId":"c"})"),
       R"({"channels":{"telegram":{"enabled":true}},"plugins":{"allow":["telegram"],"entries":{"telegram":{"enabled":true}}}})",
       {{"testChatId", "BRIMHOLD_TELEGRAM_TESTCHATID", "c"}}},
      {"number, list and object settings are stored unchanged",
       "{}", channel("discord", R"({"n":3,"f":0.5,"l":["a",1],"o":{"dm":{"policy":"open"}}})"),
       R"({"channels":{"discord":{"enabled":true,"f":0.5,"l":["a",1],"n":3,"o":{"dm":{"policy":"open"}}}},)"
       R"("plugins":{"allow":["discord"],"entries":{"discord":{"enabled":true}}}})",
       {}},
      {"an allow value that is not a list is left alone; missing parts are added",
       R"({"plugins":{"allow":"all"}})", channel("dingtalk", "{}"),
       R"({"channels":{"dingtalk":{"enabled":true}},"plugins":{"allow":"all","entries":{"dingtalk":{"enabled":true}}}})",
       {}},
      {"a channel outside the table is saved too",
       R"({"plugins":{"entries":{}}})", channel("matrix", R"({"userId":"u"})"),
       R"({"channels":{"matrix":{"enabled":true}},"plugins":{"allow":["matrix"],"entries":{"matrix":{"enabled":true}}}})",
       {{"userId", "BRIMHOLD_MATRIX_USERID", "u"}}},
  };
  // Each case starts from its own parsed document, because apply_save_channel edits the document
  // in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(c.before);
    auto env = apply_save_channel(doc, c.channel);
    // The env result is dereferenced below, so a failed save has to stop the case here; the error
    // text is printed with it.
    ASSERT_TRUE(env.ok()) << env.error();
    EXPECT_EQ(doc, J(c.after));
    // The change list is compared as a whole, so its order counts: in the wecom case testChatId
    // comes before userId.
    EXPECT_EQ(*env, c.env);
  }
}

// A channels, plugins or plugins.entries section of the wrong type, or a document that is not an
// object at all, makes the save fail rather than being replaced.
TEST(ChannelSave, RefusesSectionsOfAnotherType) {
  for (const char* before : {R"({"channels":[]})", R"({"plugins":"x"})", R"({"plugins":{"entries":[]}})", "7"}) {
    SCOPED_TRACE(before);
    Value doc = J(before);
    EXPECT_FALSE(apply_save_channel(doc, channel("telegram", R"({"userId":"1"})")).ok());
  }
}

// Clearing removes channels.<id> and plugins.entries.<id>, and removes every string in
// plugins.allow that equals the id. In the first case both copies of "qq" are removed while the
// number 1 and "slack" keep their places. Sections of another type, and a document that is not an
// object, are left unchanged, and there is no error to check.
TEST(ChannelClear, RemovesFromAllThreeSections) {
  struct Case {
    const char* name;
    const char* before;
    const char* id;
    const char* after;
  };
  const Case cases[] = {
      {"saved channel",
       R"({"channels":{"qq":{"enabled":true},"slack":{}},"plugins":{"allow":["slack","qq",1,"qq"],"entries":{"qq":{},"slack":{}}}})",
       "qq", R"({"channels":{"slack":{}},"plugins":{"allow":["slack",1],"entries":{"slack":{}}}})"},
      {"never saved", R"({"gateway":{"port":1}})", "qq", R"({"gateway":{"port":1}})"},
      {"sections of another type are left alone", R"({"channels":"x","plugins":{"allow":{"qq":1},"entries":["qq"]}})",
       "qq", R"({"channels":"x","plugins":{"allow":{"qq":1},"entries":["qq"]}})"},
      {"a document that is not an object", "[1]", "qq", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(c.before);
    apply_clear_channel(doc, c.id);
    EXPECT_EQ(doc, J(c.after));
  }
}

// Clearing drops every line the gateway would take one of the channel's
// test targets from, whatever its form, and keeps every other line as it
// was: afterwards the gateway gets none of them, and every other name keeps
// its value.
TEST(ChannelClear, EnvLinesRemoved) {
  // The three target keys of the qq channel, passed to remove_env_lines as they are. The function
  // is given the keys and does not derive them.
  const std::vector<std::string> keys = {"BRIMHOLD_QQ_USERID", "BRIMHOLD_QQ_TESTCHATID", "BRIMHOLD_QQ_TESTCHANNELID"};
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // The expected outputs show the text rejoined with "\n" and no final newline, and carriage
  // returns dropped. A line goes when, after optional leading blanks and an optional "export"
  // followed by spaces, it assigns exactly one of the keys. Comments, lines without "=", longer or
  // other keys, and a value that merely names a key all stay, as does "export" followed by a tab.
  const Case cases[] = {
      {"empty file stays empty", "", ""},
      {"all three keys go, others stay in order",
       "# head\nexport A=\"1\"\nexport BRIMHOLD_QQ_USERID=\"u\"\n\nexport BRIMHOLD_QQ_TESTCHATID=\"c\"\nexport B=\"2\"\n",
       "# head\nexport A=\"1\"\n\nexport B=\"2\""},
      {"carriage returns are dropped", "export A=\"1\"\r\nexport BRIMHOLD_QQ_TESTCHANNELID=\"x\"\r\nexport B=\"2\"\r\n",
       "export A=\"1\"\nexport B=\"2\""},
      {"an indented line goes", "  export BRIMHOLD_QQ_USERID=\"u\"\n\texport A=\"1\"", "\texport A=\"1\""},
      {"a bare line goes", "BRIMHOLD_QQ_USERID=u\nA=1", "A=1"},
      {"blanks after export and around the equals sign",
       "export   BRIMHOLD_QQ_USERID = 'u' \nexport BRIMHOLD_QQ_TESTCHATID= c\nexport  A=1",
       "export  A=1"},
      {"empty values", "BRIMHOLD_QQ_USERID=\nexport BRIMHOLD_QQ_TESTCHATID=\"\"\nB=", "B="},
      {"comments and lines without an equals sign stay",
       "# export BRIMHOLD_QQ_USERID=\"u\"\n#BRIMHOLD_QQ_USERID=u\nexport BRIMHOLD_QQ_USERID\nBRIMHOLD_QQ_USERID",
       "# export BRIMHOLD_QQ_USERID=\"u\"\n#BRIMHOLD_QQ_USERID=u\nexport BRIMHOLD_QQ_USERID\nBRIMHOLD_QQ_USERID"},
      {"longer keys, other channels and values naming the key survive",
       "export BRIMHOLD_QQ_USERIDS=\"a\"\nexport BRIMHOLD_QQX_USERID=\"b\"\nexport BRIMHOLD_QQ_USERID=\"c\"\n"
       "X=\"BRIMHOLD_QQ_USERID=d\"\nexport\tBRIMHOLD_QQ_USERID=e",
       "export BRIMHOLD_QQ_USERIDS=\"a\"\nexport BRIMHOLD_QQX_USERID=\"b\"\nX=\"BRIMHOLD_QQ_USERID=d\"\n"
       "export\tBRIMHOLD_QQ_USERID=e"},
      {"every repeated line goes, in any form",
       "export BRIMHOLD_QQ_USERID=\"1\"\n  BRIMHOLD_QQ_USERID='2'\nexport BRIMHOLD_QQ_USERID=export BRIMHOLD_QQ_USERID=3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact text is checked first; the checks below then tie the result to what the gateway's
    // own env parser loads.
    const std::string after = remove_env_lines(c.before, keys);
    EXPECT_EQ(after, c.after);
    // loaded_before is not const because the target keys are erased from it, leaving what every
    // other name should still load as.
    auto loaded_before = gateway::parse_env_file(c.before);
    const auto loaded_after = gateway::parse_env_file(after);
    for (const auto& k : keys) {
      EXPECT_EQ(loaded_after.count(k), 0u) << k;
      loaded_before.erase(k);
    }
    // After removal, every other name loads the same value as before, so no line the gateway reads
    // for another name was lost or changed.
    EXPECT_EQ(loaded_after, loaded_before);
  }
}

// ---------------------------------------------------------------------------
// Plug-ins

TEST(PluginNames, IdentityFromPackage) {
  // plugin_identity maps a package name to a channel id and display name by looking for words in
  // the package name. The wecom test comes before the qqbot test, and a name matching neither
  // falls back to feishu.
  struct Case {
    const char* package;
    const char* id;
    const char* display;
  };
  const Case cases[] = {
      {"@dorwin-vreld/feishu", "feishu", "飞书"},
      {"@wecom/wecom-brimhold-plugin", "wecom", "企业微信"},
      {"@tamsel/qqbot", "qqbot", "QQ"},
      {"wecom-qqbot", "wecom", "企业微信"},  // both words: the first test wins
      {"anything-else", "feishu", "飞书"},
  };
  for (const auto& c : cases) {
    const auto who = plugin_identity(c.package);
    EXPECT_EQ(who.id, c.id) << c.package;
    EXPECT_EQ(who.display_name, c.display) << c.package;
  }
}

TEST(PluginNames, OnlyRegistryNamesAreAccepted) {
  struct Case {
    std::string name;
    bool ok;
  };
  // 214 characters is the longest name accepted; a scoped name counts its scope, so "@s/" plus 211
  // letters is also 214 and one more letter is refused.
  const std::string long_ok(214, 'a');
  // Accepted: lowercase registry names, optionally scoped, with an optional @tag or @version
  // suffix. Refused: empty names; names starting with a dash, dot or underscore; capitals; blanks
  // and shell characters; paths, file: specs and URLs; malformed scopes; and an empty, dash-led,
  // blank-holding or second version part. A trailing newline and non-ASCII text are refused too.
  const Case cases[] = {
      {"@dorwin-vreld/feishu", true},
      {"@wecom/wecom-brimhold-plugin", true},
      {"@tamsel/qqbot", true},
      {"lodash", true},
      {"left-pad@1.3.0", true},
      {"@scope/pkg@latest", true},
      {"a.b_c-d", true},
      {long_ok, true},
      {"@s/" + std::string(211, 'b'), true},  // 214 with the scope
      {"", false},
      {long_ok + "a", false},
      {"@s/" + std::string(212, 'b'), false},
      {"-rf", false},
      {"--registry=http://evil", false},
      {".hidden", false},
      {"_private", false},
      {"Upper", false},
      {"two words", false},
      {"a;rm -rf ~", false},
      {"../../etc", false},
      {"./local", false},
      {"/abs/path", false},
      {"file:../x", false},
      {"git+ssh://host/repo.git", false},
      {"https://host/x.tgz", false},
      {"@scope", false},
      {"@/pkg", false},
      {"@scope/", false},
      {"@-s/pkg", false},
      {"@s/.pkg", false},
      {"@s/p/q", false},
      {"pkg@", false},
      {"pkg@-x", false},
      {"pkg@1 2", false},
      {"pkg@1@2", false},
      {"pkg\n", false},
      {"飞书", false},
  };
  // The name is streamed so that a failing case shows which one.
  for (const auto& c : cases) EXPECT_EQ(is_valid_npm_package_name(c.name), c.ok) << c.name;
}

// parse_plugin_list takes the first line that contains the id in any case, with blanks and
// carriage returns trimmed. The version is the text after the last @ if there is one, else the
// second word if it looks like a version. For "@dorwin-vreld/feishu" the only @ is the first
// character, so the version is "dorwin-vreld/feishu". "qqbot disabled" matches first, so the later
// line with 2.0.0 is never read.
TEST(PluginList, LineMatchAndVersion) {
  struct Case {
    const char* name;
    const char* output;
    const char* id;
    bool installed;
    std::optional<std::string> version;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"id, @ and version", "other@1.0.0\nfeishu@0.2.3\n", "feishu", true, "0.2.3", "feishu@0.2.3"},
      {"capitals, version word and status", "  Feishu   1.4.0   loaded  \n", "feishu", true, "1.4.0", "Feishu   1.4.0   loaded"},
      {"id and status only", "wecom enabled", "wecom", true, std::nullopt, "wecom enabled"},
      {"first match wins", "qqbot disabled\nqqbot 2.0.0\n", "qqbot", true, std::nullopt, "qqbot disabled"},
      {"scoped name without version: the text after the @", "@dorwin-vreld/feishu\n", "feishu", true,
       "dorwin-vreld/feishu", "@dorwin-vreld/feishu"},
      {"scoped name with version", "  @dorwin-vreld/feishu@1.2.3  ", "feishu", true, "1.2.3",
       "@dorwin-vreld/feishu@1.2.3"},
      {"carriage returns are stripped", "feishu 0.9.1\r\n", "feishu", true, "0.9.1", "feishu 0.9.1"},
      {"not listed", "wecom 1.0.0\nqqbot 1.0.0", "feishu", false, std::nullopt, std::nullopt},
      {"empty output", "", "feishu", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = parse_plugin_list(c.output, c.id);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.plugin_name, c.line);
  }
  // An empty status is written with installed false and null version and plugin_name, in that
  // member order.
  EXPECT_EQ(plugin_status_json({}).dump(), R"({"installed":false,"version":null,"plugin_name":null})");
}

// ---------------------------------------------------------------------------
// Commands on a temporary gateway folder, with a stand-in for the gateway's
// tool that records every call.

class ChannelCommands : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. HOME is
  // pointed at a folder inside the temporary directory, so the gateway folder ~/.brimhold lands
  // there. The previous HOME is kept for TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-channels-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    const char* old = std::getenv("HOME");
    // nullopt records that HOME was unset, so TearDown does not set it.
    old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    write_tool();
    // The process locations are rooted at dir_/root, and write_tool has just put the tool under
    // that root's usr/local/bin. The calls recorded by the tool show that the commands run this
    // script.
    process::set_locations_for_tests(process::Locations{dir_ + "/root"});
  }
  void TearDown() override {
    // Resets the locations before the folder is removed, so later tests do not look under a
    // deleted root.
    process::set_locations_for_tests(std::nullopt);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // The tool lists what `plugins install` added; marker files make the
  // install fail or succeed without listing anything.
  void write_tool() {
    // The script logs every argument line to dir_/calls. "plugins list" prints dir_/list, or a
    // missing list as nothing, and fails with exit 2 when list_fails exists. "plugins install"
    // fails with exit 3 when install_fails exists, and otherwise appends "<package>@1.0.0" to the
    // list unless install_unlisted exists. Any other command exits 1. The doubled braces are fmt
    // escapes for the shell's literal braces.
    const std::string bin = dir_ + "/root/usr/local/bin";
    std::filesystem::create_directories(bin);
    const std::string script = fmt::format(
        "#!/bin/sh\n"
        "D='{}'\n"
        "echo \"$*\" >> \"$D/calls\"\n"
        "if [ \"$1 $2\" = 'plugins list' ]; then\n"
        "  [ -f \"$D/list_fails\" ] && {{ echo 'list broke' >&2; exit 2; }}\n"
        "  cat \"$D/list\" 2>/dev/null; exit 0\n"
        "fi\n"
        "if [ \"$1 $2\" = 'plugins install' ]; then\n"
        "  [ -f \"$D/install_fails\" ] && {{ echo 'registry down' >&2; exit 3; }}\n"
        "  [ -f \"$D/install_unlisted\" ] || echo \"$3@1.0.0\" >> \"$D/list\"\n"
        "  echo installed; exit 0\n"
        "fi\n"
        "exit 1\n",
        dir_);
    // Execute permission is set right after writing; without it the tool could not be run.
    write(bin + "/brimhold", script);
    ::chmod((bin + "/brimhold").c_str(), 0755);
  }

  // Binary mode keeps the bytes exactly, so carriage returns and invalid UTF-8 reach the file
  // unchanged. Opening the stream truncates any earlier content.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Reads the whole file. A missing file yields an empty string, which calls() relies on when the
  // tool was never run.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The gateway folder holding brimhold.json and env, under the HOME set in SetUp.
  std::string gateway() const { return home_ + "/.brimhold"; }
  std::string calls() const { return read(dir_ + "/calls"); }

  // Runs a command function the way a caller would, with the command name and the parsed argument
  // object.
  static command::Reply call(command::Reply (*fn)(const command::Args&), const char* name, const char* args) {
    return fn(command::Args(name, json::Value::parse(args)));
  }

  // dir_ is the temporary root removed in TearDown; home_ is the HOME folder inside it.
  std::string dir_, home_;
  std::optional<std::string> old_home_;
};

TEST_F(ChannelCommands, SaveListAndClearOnDisk) {
  std::filesystem::create_directories(gateway());
  // An existing env file with an unrelated line and an old userId, so the save must replace that
  // line and keep the other.
  write(gateway() + "/env", "export A=\"1\"\nexport BRIMHOLD_TELEGRAM_USERID=\"old\"\n");

  // The record says enabled false, yet the stored flag comes out true. The userId goes to env
  // only, while dmPolicy and retries are stored as settings.
  auto saved = call(&save_channel_config, "save_channel_config",
                    R"({"channel":{"id":"telegram","channel_type":"telegram","enabled":false,)"
                    R"("config":{"botToken":"123:abc","userId":"99","dmPolicy":{"mode":"pairing"},"retries":3}}})");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "\"telegram 配置已保存\"");
  // The second save sends the channel as a positional array (id, type, enabled, config). Its null
  // dmPolicy removes that setting, while retries, which it does not name, stays.
  auto saved_again = call(&save_channel_config, "save_channel_config",
                          R"({"channel":["telegram","telegram",true,{"botToken":"123:abc","dmPolicy":null}]})");
  ASSERT_TRUE(saved_again.ok()) << saved_again.error();

  const json::Value doc = json::Value::parse(read(gateway() + "/brimhold.json"));
  EXPECT_EQ(doc.at("channels"), json::Value::parse(R"({"telegram":{"botToken":"123:abc","enabled":true,"retries":3}})"));
  EXPECT_EQ(doc.at("plugins"), json::Value::parse(R"({"allow":["telegram"],"entries":{"telegram":{"enabled":true}}})"));
  // The old userId line is replaced with the new value, the A line keeps its place, and the final
  // newline is gone.
  EXPECT_EQ(read(gateway() + "/env"), "export A=\"1\"\nexport BRIMHOLD_TELEGRAM_USERID=\"99\"");

  auto listed = call(&get_channels_config, "get_channels_config", "{}");
  ASSERT_TRUE(listed.ok()) << listed.error();
  const json::Value rows = json::Value::parse(*listed);
  ASSERT_EQ(rows.size(), 9u);
  // The listed row merges the stored settings with the userId read back from env, and the row is
  // on.
  EXPECT_EQ(rows[0], json::Value::parse(R"({"id":"telegram","channel_type":"telegram","enabled":true,)"
                                        R"("config":{"botToken":"123:abc","retries":3,"userId":"99"}})"));
  // discord was never saved, so its row stays off.
  EXPECT_FALSE(rows[1].at("enabled").get<bool>());

  auto cleared = call(&clear_channel_config, "clear_channel_config", R"({"channelId":"telegram"})");
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ(*cleared, "\"telegram 配置已清空\"");
  const json::Value after = json::Value::parse(read(gateway() + "/brimhold.json"));
  // After the clear the channels and plug-in sections remain as empty containers instead of being
  // removed.
  EXPECT_EQ(after.at("channels"), json::Value::object());
  EXPECT_EQ(after.at("plugins"), json::Value::parse(R"({"allow":[],"entries":{}})"));
  // The env line for the target is gone and only the unrelated line is left.
  EXPECT_EQ(read(gateway() + "/env"), "export A=\"1\"");
  // Settings and env are gone, so the row is off again.
  const json::Value rows_after = json::Value::parse(*call(&get_channels_config, "get_channels_config", "{}"));
  EXPECT_FALSE(rows_after[0].at("enabled").get<bool>());
}

// A test target the env file cannot carry as typed fails the whole save, by
// field name, before anything is written: the page must not report a value
// as saved that the file does not hold.
TEST_F(ChannelCommands, RefusedTestTargetFailsTheSaveAndWritesNothing) {
  struct Case {
    const char* name;
    const char* channel;
    const char* config;
    const char* field;
  };
  // Each value carries a quote, a dollar sign, a line break or a backtick. The slack case shows
  // that a target field is checked even when it is not the channel's own target.
  const Case cases[] = {
      {"quoted telegram id", "telegram", R"({"botToken":"1:a","userId":"\"12345\""})", "userId"},
      {"dollar in a chat id", "feishu", R"({"appId":"a","testChatId":"oc_$HOME"})", "testChatId"},
      {"single quotes around a channel id", "discord", R"({"botToken":"t","testChannelId":"'C1'"})", "testChannelId"},
      {"line break in a user id", "qq", R"({"appId":"a","userId":"1\nexport X=1"})", "userId"},
      {"target field of another channel's kind", "slack", R"({"botToken":"t","userId":"a`id`"})", "userId"},
  };
  // Both files are written before each case and compared afterwards byte for byte, so any partial
  // write would show.
  const std::string env_before = "export A=\"1\"\nexport BRIMHOLD_TELEGRAM_USERID=\"old\"";
  const std::string doc_before = R"({"channels":{"telegram":{"enabled":true,"botToken":"0:z"}},"x":[1,2.5,null]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(gateway());
    std::filesystem::create_directories(gateway());
    write(gateway() + "/env", env_before);
    write(gateway() + "/brimhold.json", doc_before);
    // {0} is used twice to fill id and channel_type; the doubled braces are literal JSON braces.
    const std::string args = fmt::format(R"({{"channel":{{"id":"{0}","channel_type":"{0}","enabled":true,"config":{1}}}}})",
                                         c.channel, c.config);
    auto saved = call(&save_channel_config, "save_channel_config", args.c_str());
    // If the save succeeds anyway, its answer is printed.
    ASSERT_FALSE(saved.ok()) << *saved;
    EXPECT_NE(saved.error().find(c.field), std::string::npos) << saved.error();
    EXPECT_NE(saved.error().find("环境变量值无效"), std::string::npos) << saved.error();
    EXPECT_EQ(read(gateway() + "/env"), env_before);
    EXPECT_EQ(read(gateway() + "/brimhold.json"), doc_before);
  }
}

// Saving edits the channel's entries in place: the keys the page sends are
// set (a null removes the key), and every other key of either entry, of any
// type, stays byte for byte, as does the rest of the document.
TEST_F(ChannelCommands, SaveChangesOnlyTheKeysItNames) {
  // The stored entries cover every JSON value kind, numbers written in unusual forms, flags of the
  // wrong type, switched-off entries, missing entries and null entries.
  struct Stored {
    const char* name;
    const char* channel;  // channels.telegram, or nullptr for none
    const char* plugin;   // plugins.entries.telegram, or nullptr for none
  };
  const Stored stored[] = {
      {"plug-in settings and a note, an empty text, every kind of value",
       R"({"enabled": true, "botToken": "old", "webhookPath": "", "dmPolicy": "open", "allowFrom": [123, "x"],
           "ratio": 1.50, "big": 18446744073709551616, "exp": 1E5, "nested": {"a": null, "b": [{}]}, "flag": false})",
       R"({"enabled": true, "config": {"pollMs": 500}, "note": "mine"})"},
      {"flags of unexpected types",
       R"({"enabled": "on", "negZero": -0, "text": "é \u0000 x", "empty": {}, "none": null})",
       R"({"enabled": "yes", "config": [1, 2.50], "x": 1e5, "": ""})"},
      {"switched off", R"({"enabled": false, "groupPolicy": "allowlist"})", R"({"enabled": false})"},
      {"no entries", nullptr, nullptr},
      {"null entries", "null", "null"},
  };
  // What the page sends: changed texts, a chosen flag, a cleared field (null)
  // and a cleared field that was never stored.
  const char* sent = R"({"botToken":"new","requireMention":true,"dmPolicy":null,"neverStored":null})";
  // The keys that must hold these values in channels.telegram afterwards; enabled comes from the
  // record's true flag.
  const json::Value set = json::Value::parse(R"({"enabled":true,"botToken":"new","requireMention":true})");
  // Every key the save names, set or removed. Any other key of either entry must keep its exact
  // text.
  const std::vector<std::string> named = {"enabled", "botToken", "requireMention", "dmPolicy", "neverStored"};

  for (const auto& s : stored) {
    SCOPED_TRACE(s.name);
    std::filesystem::remove_all(gateway());
    std::filesystem::create_directories(gateway());
    // The document also holds a slack channel and entry, a top-level gateway and keep, and numbers
    // such as 1.50 and 18789.0, so that rewriting any of them would show.
    std::string doc = R"({"gateway": {"port": 18789.0}, "channels": {"slack": {"botToken": "s", "n": 1.50})";
    if (s.channel) doc += std::string(R"(, "telegram": )") + s.channel;
    doc += R"(}, "plugins": {"allow": ["slack", 7], "entries": {"slack": {"enabled": true, "config": {"k": 1.0}})";
    if (s.plugin) doc += std::string(R"(, "telegram": )") + s.plugin;
    doc += "}}, \"keep\": [1, 2.50, \"x\"]}";
    // Written in the program's own form first, so that the texts compared
    // are the ones the program writes.
    write(gateway() + "/brimhold.json", json::pretty(*json::parse(doc)));
    const std::string before = read(gateway() + "/brimhold.json");
    // The program's pretty form keeps the number text 1.50 instead of reformatting it, which the
    // byte-for-byte checks below depend on.
    ASSERT_NE(before.find("\"n\": 1.50"), std::string::npos) << "numbers are kept as written";

    const std::string args =
        fmt::format(R"({{"channel":{{"id":"telegram","channel_type":"telegram","enabled":true,"config":{}}}}})", sent);
    auto saved = call(&save_channel_config, "save_channel_config", args.c_str());
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, "\"telegram 配置已保存\"");
    const std::string after = read(gateway() + "/brimhold.json");

    for (const std::vector<std::string>& entry : {std::vector<std::string>{"channels", "telegram"},
                                                  std::vector<std::string>{"plugins", "entries", "telegram"}}) {
      SCOPED_TRACE(entry.back() + " under " + entry.front());
      // member_texts is used here as a map from each member name of the object at the path to its
      // text in the file.
      const auto was = testing::member_texts(before, entry);
      const auto now = testing::member_texts(after, entry);
      for (const auto& [key, text] : was) {
        if (std::find(named.begin(), named.end(), key) != named.end()) continue;
        // A key that disappeared shows as "(gone)" in the failure message instead of making at()
        // throw.
        EXPECT_EQ(now.count(key) ? now.at(key) : "(gone)", text) << key;
      }
    }
    const json::Value written = json::Value::parse(after);
    const json::Value& channel = written["channels"]["telegram"];
    for (const auto& [key, value] : set.items()) EXPECT_EQ(channel[key], value) << key;
    EXPECT_FALSE(channel.contains("dmPolicy"));
    EXPECT_FALSE(channel.contains("neverStored"));
    EXPECT_EQ(written["plugins"]["entries"]["telegram"]["enabled"], true);
    // The plug-in entry keeps its member count, or has exactly one member (enabled) when there was
    // none or it was null before.
    EXPECT_EQ(testing::member_texts(after, {"plugins", "entries", "telegram"}).size(),
              std::max<size_t>(testing::member_texts(before, {"plugins", "entries", "telegram"}).size(), 1));
    // Everything else in the document, byte for byte.
    for (const auto& [key, text] : testing::member_texts(before, {})) {
      if (key == "channels" || key == "plugins") continue;
      EXPECT_EQ(testing::member_texts(after, {}).at(key), text) << key;
    }
    EXPECT_EQ(testing::member_texts(after, {"channels"}).at("slack"), testing::member_texts(before, {"channels"}).at("slack"));
    EXPECT_EQ(testing::member_texts(after, {"plugins", "entries"}).at("slack"),
              testing::member_texts(before, {"plugins", "entries"}).at("slack"));
    // telegram is appended after the existing allow members, the number 7 included, in the pretty
    // layout's indentation.
    EXPECT_EQ(testing::member_texts(after, {"plugins"}).at("allow"), "[\n      \"slack\",\n      7,\n      \"telegram\"\n    ]");
  }
}

// The round trip the page makes: list, then send the listed settings back
// the way the page sends them (empty texts left out). Nothing changes.
TEST_F(ChannelCommands, SavingTheListedSettingsBackChangesNothing) {
  std::filesystem::create_directories(gateway());
  write(gateway() + "/brimhold.json",
        json::pretty(json::Value::parse(
            R"({"channels":{"telegram":{"enabled":true,"botToken":"1:a","webhookPath":"","streamMode":{"size":2.50}}},)"
            R"("plugins":{"allow":["telegram"],"entries":{"telegram":{"enabled":true,"config":{"pollMs":500},"note":"mine"}}}})")));
  write(gateway() + "/env", "export BRIMHOLD_TELEGRAM_USERID=\"42\"");
  const std::string doc_before = read(gateway() + "/brimhold.json");

  auto listed = call(&get_channels_config, "get_channels_config", "{}");
  ASSERT_TRUE(listed.ok()) << listed.error();
  json::Value row = json::Value::parse(*listed)[0];
  ASSERT_EQ(row["id"], "telegram");
  json::Value config = json::Value::object();
  for (const auto& [k, v] : row["config"].items()) {
    // Empty texts are left out the way the page sends them, so webhookPath is not named in the
    // save and stays stored as it was.
    if (!(v.is_string() && v.get<std::string>().empty())) config[k] = v;
  }
  row["config"] = config;
  // The listed row, userId from env included, is sent back as the whole channel record.
  auto saved = save_channel_config(command::Args("save_channel_config", json::Value{{"channel", row}}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The saved document text equals the text before the save, 2.50 and the plug-in entry's note and
  // config included.
  EXPECT_EQ(read(gateway() + "/brimhold.json"), doc_before);
  // The env target is sent back unchanged, and the env file keeps its bytes.
  EXPECT_EQ(read(gateway() + "/env"), "export BRIMHOLD_TELEGRAM_USERID=\"42\"");
}

// An entry that is not an object cannot be edited in place: the save is
// refused, naming it, and nothing is written.
TEST_F(ChannelCommands, SaveRefusesAnEntryThatIsNotAnObject) {
  struct Case {
    const char* doc;
    const char* named;  // what the error names
  };
  // A string, array, number or bool entry under channels or plugins.entries; the error must name
  // the dotted path of the offending entry.
  const Case cases[] = {
      {R"({"channels":{"telegram":"off"}})", "channels.telegram"},
      {R"({"channels":{"telegram":[1]}})", "channels.telegram"},
      {R"({"channels":{"telegram":5}})", "channels.telegram"},
      {R"({"plugins":{"entries":{"telegram":true}}})", "plugins.entries.telegram"},
      {R"({"plugins":{"entries":{"telegram":"enabled"}}})", "plugins.entries.telegram"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    std::filesystem::remove_all(gateway());
    std::filesystem::create_directories(gateway());
    write(gateway() + "/brimhold.json", c.doc);
    write(gateway() + "/env", "export A=\"1\"");
    auto saved = call(&save_channel_config, "save_channel_config",
                      R"({"channel":{"id":"telegram","channel_type":"telegram","enabled":true,)"
                      R"("config":{"botToken":"b","userId":"7"}}})");
    ASSERT_FALSE(saved.ok()) << *saved;
    EXPECT_NE(saved.error().find(c.named), std::string::npos) << saved.error();
    // Neither file changes, so the check happens before anything is written.
    EXPECT_EQ(read(gateway() + "/brimhold.json"), c.doc);
    EXPECT_EQ(read(gateway() + "/env"), "export A=\"1\"");
  }
}

// A test target the form cleared (sent as null) is gone wherever the form
// read it from: every env line that sets it and the key in the channel's
// entry. Every other line and every other key stays byte for byte, and the
// listing no longer shows it.
TEST_F(ChannelCommands, AClearedTestTargetIsGoneWhereverTheFormReadIt) {
  struct Case {
    const char* name;
    const char* id;
    const char* field;
    const char* entry;  // channels.<id> as stored
    const char* env_before;
    const char* env_after;
  };
  // The second case shows an env file with no matching line keeping its trailing newline, so it
  // comes through untouched. The other cases lose their final newline, as remove_env_lines
  // returns.
  const Case cases[] = {
      {"env lines only, one of them indented", "discord", "testChannelId", R"({"enabled": true, "botToken": "b"})",
       "export A=\"1\"\nexport BRIMHOLD_DISCORD_TESTCHANNELID=\"c1\"\n# note\n  export BRIMHOLD_DISCORD_TESTCHANNELID=\"c2\"",
       "export A=\"1\"\n# note"},
      {"stored in the channel's entry only", "wecom", "userId",
       R"({"enabled": true, "botId": "b", "userId": "u-1", "n": 1.50, "websocketUrl": "wss://h/"})", "export A=\"1\"\n",
       "export A=\"1\"\n"},
      {"in both places, the env line bare", "telegram", "userId",
       R"({"botToken": "1:a", "userId": "42", "enabled": true, "x": null})",
       "BRIMHOLD_TELEGRAM_USERID=42\nexport A=\"1\"", "export A=\"1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(gateway());
    std::filesystem::create_directories(gateway());
    const std::string doc = fmt::format(R"({{"channels": {{"{}": {}}}, "keep": [1, 2.50]}})", c.id, c.entry);
    write(gateway() + "/brimhold.json", json::pretty(*json::parse(doc)));
    write(gateway() + "/env", c.env_before);
    const std::string before = read(gateway() + "/brimhold.json");

    const std::string args = fmt::format(
        R"({{"channel":{{"id":"{0}","channel_type":"{0}","enabled":true,"config":{{"{1}":null}}}}}})", c.id, c.field);
    auto saved = call(&save_channel_config, "save_channel_config", args.c_str());
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The answer is a JSON string; comparing the parsed Value with a std::string checks both that
    // it is a string and its text.
    EXPECT_EQ(json::Value::parse(*saved), fmt::format("{} 配置已保存", c.id));

    EXPECT_EQ(read(gateway() + "/env"), c.env_after);
    const std::string after = read(gateway() + "/brimhold.json");
    auto was = testing::member_texts(before, {"channels", c.id});
    auto now = testing::member_texts(after, {"channels", c.id});
    EXPECT_EQ(now.count(c.field), 0u);
    was.erase(c.field);
    // The save sets enabled, and every stored entry here already holds true, so its text stays
    // "true". Apart from the removed field, the entry must match what it was before.
    was["enabled"] = "true";
    EXPECT_EQ(now, was);
    EXPECT_EQ(testing::member_texts(after, {}).at("keep"), testing::member_texts(before, {}).at("keep"));

    const json::Value rows = json::Value::parse(*call(&get_channels_config, "get_channels_config", "{}"));
    bool listed = false;
    for (const auto& row : rows) {
      if (row["id"] != c.id) continue;
      listed = true;
      EXPECT_FALSE(row["config"].contains(c.field)) << row.dump();
    }
    // The row must have been found; without this the loop could pass by checking nothing.
    EXPECT_TRUE(listed);
  }
}

// A channel id that cannot be part of a variable name (or an env file that
// cannot be written) does not stop the save: the channel is stored and the
// answer names each test target that did not reach the env file. A value no
// quoting can carry still fails the save by field name.
TEST_F(ChannelCommands, ATestTargetTheEnvFileCannotTakeIsNamedInTheAnswer) {
  struct Case {
    const char* name;
    const char* id;
    const char* config;
    bool env_is_folder;
    std::optional<std::string> answer;  // nullopt: the save fails
    const char* error_part;             // part of the error (or of the answer)
  };
  // A dash or space in the id makes the env key an invalid variable name. The answer then lists
  // each target field that did not reach the env file, cleared ones included, each with its key
  // and the reason, in field-name order in the two-target case. An env path that is a folder still
  // saves; only the answer's prefix is checked because the reason after it is the system's own
  // text.
  const Case cases[] = {
      {"channel id with a dash", "tele-2", R"({"botToken":"b","userId":"5"})", false,
       "tele-2 配置已保存\n字段 userId 未写入环境文件 (BRIMHOLD_TELE-2_USERID): "
       "环境变量名无效: 只能包含字母、数字和下划线，且不能以数字开头",
       nullptr},
      {"two targets, one cleared", "my chan", R"({"userId":"5","testChatId":null})", false,
       "my chan 配置已保存\n字段 testChatId 未写入环境文件 (BRIMHOLD_MY CHAN_TESTCHATID): "
       "环境变量名无效: 只能包含字母、数字和下划线，且不能以数字开头\n"
       "字段 userId 未写入环境文件 (BRIMHOLD_MY CHAN_USERID): 环境变量名无效: 只能包含字母、数字和下划线，且不能以数字开头",
       nullptr},
      {"env file that is a folder", "qq", R"({"appId":"a","userId":"5"})", true, std::nullopt,
       "qq 配置已保存\n字段 userId 未写入环境文件 (BRIMHOLD_QQ_USERID): "},
      {"a refused value still fails, whatever the id", "tele-2", R"({"botToken":"b","userId":"\"5\""})", false,
       std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(gateway());
    std::filesystem::create_directories(gateway());
    if (c.env_is_folder) {
      std::filesystem::create_directories(gateway() + "/env/keep");
    } else {
      write(gateway() + "/env", "export A=\"1\"");
    }
    write(gateway() + "/brimhold.json", "{}");
    const std::string args = fmt::format(
        R"({{"channel":{{"id":"{0}","channel_type":"{0}","enabled":true,"config":{1}}}}})", c.id, c.config);
    auto saved = call(&save_channel_config, "save_channel_config", args.c_str());
    // nullopt with no error_part marks the case whose save must fail.
    if (!c.answer && !c.error_part) {
      ASSERT_FALSE(saved.ok()) << *saved;
      // rfind with 0 checks that the error begins with this text.
      EXPECT_EQ(saved.error().rfind("字段 userId 无法保存: 环境变量值无效", 0), 0u) << saved.error();
      EXPECT_EQ(read(gateway() + "/brimhold.json"), "{}");
      EXPECT_EQ(read(gateway() + "/env"), "export A=\"1\"");
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error();
    const std::string text = json::Value::parse(*saved).get<std::string>();
    if (c.answer) {
      EXPECT_EQ(text, *c.answer);
    } else {
      EXPECT_EQ(text.rfind(c.error_part, 0), 0u) << text;
    }
    const json::Value doc = json::Value::parse(read(gateway() + "/brimhold.json"));
    // The channel is stored, switched on and allowed even though its target did not reach the env
    // file.
    EXPECT_EQ(doc["channels"][c.id]["enabled"], true);
    EXPECT_EQ(doc["plugins"]["allow"], json::Value::array({c.id}));
    if (c.env_is_folder) {
      // The folder at the env path is left as it was.
      EXPECT_TRUE(std::filesystem::is_directory(gateway() + "/env/keep"));
    } else {
      EXPECT_EQ(read(gateway() + "/env"), "export A=\"1\"");
    }
  }
}

// The form shows the test target the gateway is started with (the last line
// that sets it, in any form), and after 清空 the gateway gets none.
TEST_F(ChannelCommands, TheFormShowsWhatTheGatewayGetsAndAClearLeavesItNothing) {
  std::filesystem::create_directories(gateway());
  write(gateway() + "/brimhold.json", R"({"channels":{"telegram":{"enabled":true}}})");
  write(gateway() + "/env",
        "export BRIMHOLD_TELEGRAM_USERID=\"first\"\n  export BRIMHOLD_TELEGRAM_USERID=\"indented\"\n"
        "export A=\"1\"\nBRIMHOLD_TELEGRAM_USERID=last\n# BRIMHOLD_TELEGRAM_USERID=comment");
  // The gateway's own loader takes the last line that sets the key, the bare one here, and ignores
  // the commented line.
  EXPECT_EQ(gateway::load_gateway_env_file()["BRIMHOLD_TELEGRAM_USERID"], "last");
  const json::Value rows = json::Value::parse(*call(&get_channels_config, "get_channels_config", "{}"));
  // The listing shows that same last value, so the form and the gateway agree.
  EXPECT_EQ(rows[0]["config"], json::Value::parse(R"({"userId":"last"})"));

  auto cleared = call(&clear_channel_config, "clear_channel_config", R"({"channelId":"telegram"})");
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  // Every form of assignment to the key goes, while the commented line and A stay.
  EXPECT_EQ(read(gateway() + "/env"), "export A=\"1\"\n# BRIMHOLD_TELEGRAM_USERID=comment");
  // After the clear the gateway loads only A.
  EXPECT_EQ(gateway::load_gateway_env_file(), (std::map<std::string, std::string>{{"A", "1"}}));
  const json::Value after = json::Value::parse(*call(&get_channels_config, "get_channels_config", "{}"));
  EXPECT_EQ(after[0]["config"], json::Value::object());
  EXPECT_FALSE(after[0]["enabled"].get<bool>());
}

// A save or clear whose document cannot be written answers the failure and
// changes nothing: the env file keeps its bytes. The write is made to fail
// by a file size limit in a child process, which binds root too.
TEST_F(ChannelCommands, AFailedDocumentWriteLeavesTheEnvFileAsItWas) {
  struct Case {
    const char* name;
    command::Reply (*fn)(const command::Args&);
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {"a save setting the target", &save_channel_config, "save_channel_config",
       R"({"channel":{"id":"telegram","channel_type":"telegram","enabled":true,"config":{"userId":"new"}}})"},
      {"a save clearing the target", &save_channel_config, "save_channel_config",
       R"({"channel":{"id":"telegram","channel_type":"telegram","enabled":true,"config":{"userId":null}}})"},
      {"a clear", &clear_channel_config, "clear_channel_config", R"({"channelId":"telegram"})"},
  };
  // The file size limit for the child; the document is written at over twice this size.
  constexpr rlim_t kLimit = 4096;
  // The document is larger than the limit, the env file far smaller.
  const std::string doc = json::pretty(json::Value{
      {"channels", {{"telegram", {{"enabled", true}, {"botToken", "1:a"}}}}}, {"pad", std::string(2 * kLimit, 'p')}});
  // Two assignments to the target in different forms, so that a clear or a save would have lines
  // to change.
  const std::string env = "export A=\"1\"\nexport BRIMHOLD_TELEGRAM_USERID=\"old\"\n  BRIMHOLD_TELEGRAM_USERID=old2";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(gateway());
    std::filesystem::create_directories(gateway());
    write(gateway() + "/brimhold.json", doc);
    write(gateway() + "/env", env);
    // The command runs in a child process so that the lowered limit does not affect the test
    // process.
    const auto answer = testing::answer_in_child([&]() -> std::string {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {};
      // Returning "no limit" makes the prefix check below fail instead of running the command
      // without a limit.
      if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) return "no limit";
      // Only the soft limit is lowered, which needs no privilege.
      lim.rlim_cur = kLimit;
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "no limit";
      auto r = call(c.fn, c.command, c.args);
      return r.ok() ? "ok: " + *r : "error: " + r.error();
    });
    ASSERT_TRUE(answer.has_value());
    // Each command answers the document write failure as an error.
    EXPECT_EQ(answer->rfind("error: 写入配置文件失败: ", 0), 0u) << *answer;
    EXPECT_EQ(read(gateway() + "/brimhold.json"), doc);
    // The env file keeps its bytes in all three cases, including the clear, so no env change
    // survives a failed document write.
    EXPECT_EQ(read(gateway() + "/env"), env);
  }
}

TEST_F(ChannelCommands, ClearNeverRewritesAnEnvFileItCannotRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& env)> make;
    std::function<void(const std::string& env)> check;
  };
  // \xff and \xfe can never occur in UTF-8, so this text cannot be read as UTF-8.
  const std::string bad_utf8 = "export A=\"\xff\xfe\"\nexport BRIMHOLD_QQ_USERID=\"u\"";
  const Case cases[] = {
      {"not UTF-8", [&](const std::string& env) { write(env, bad_utf8); },
       [&](const std::string& env) { EXPECT_EQ(read(env), bad_utf8); }},
      {"a folder at the path", [](const std::string& env) { std::filesystem::create_directories(env + "/keep"); },
       [](const std::string& env) { EXPECT_TRUE(std::filesystem::is_directory(env + "/keep")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(gateway());
    std::filesystem::create_directories(gateway());
    const std::string env = gateway() + "/env";
    c.make(env);
    write(gateway() + "/brimhold.json", R"({"channels":{"qq":{"enabled":true}}})");
    // The clear still succeeds: the document is cleared and the env file is left exactly as found.
    auto r = call(&clear_channel_config, "clear_channel_config", R"({"channelId":"qq"})");
    ASSERT_TRUE(r.ok()) << r.error();
    c.check(env);
    EXPECT_EQ(json::Value::parse(read(gateway() + "/brimhold.json")).at("channels"), json::Value::object());
  }
}

TEST_F(ChannelCommands, ClearOfNothingCreatesAnEmptyEnvFile) {
  // No gateway folder exists beforehand; the clear leaves an empty env file behind and succeeds.
  auto r = call(&clear_channel_config, "clear_channel_config", R"({"channelId":"dingtalk"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(std::filesystem::exists(gateway() + "/env"));
  EXPECT_EQ(read(gateway() + "/env"), "");
}

TEST_F(ChannelCommands, BrokenDocumentIsNeverOverwritten) {
  std::filesystem::create_directories(gateway());
  // The // comment makes the document invalid JSON.
  const std::string broken = "{ // hand edited\n}";
  write(gateway() + "/brimhold.json", broken);
  auto saved = call(&save_channel_config, "save_channel_config",
                    R"({"channel":{"id":"qq","channel_type":"qq","enabled":true,"config":{"userId":"1"}}})");
  ASSERT_FALSE(saved.ok());
  // The error must begin with the parse failure text.
  EXPECT_EQ(saved.error().rfind("解析配置文件失败: ", 0), 0u) << saved.error();
  auto cleared = call(&clear_channel_config, "clear_channel_config", R"({"channelId":"qq"})");
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(read(gateway() + "/brimhold.json"), broken);
  // The env file was never created, so the document is parsed before the env file is touched.
  EXPECT_FALSE(std::filesystem::exists(gateway() + "/env"));
}

TEST_F(ChannelCommands, PluginInstallFlow) {
  struct Case {
    const char* name;
    const char* marker;  // file that steers the stand-in tool, or nullptr
    const char* listed;  // plug-in list before the call
    const char* args;
    bool ok;
    const char* answer;     // ok: the JSON answer; error: the error text
    const char* calls;      // what the tool was asked, in order
  };
  // Calls are recorded in order. An install is followed by a second list to read the version, a
  // listed plug-in is not installed again, and a failed install makes no second list call. A null
  // pluginName selects the same default package as no pluginName at all.
  const Case cases[] = {
      {"installs the default package", nullptr, "", "{}", true, "\"飞书 插件安装成功: 1.0.0\"",
       "plugins list\nplugins install @dorwin-vreld/feishu\nplugins list\n"},
      {"already installed is not installed again", nullptr, "feishu 0.3.1 loaded\n", R"({"pluginName":null})", true,
       "\"飞书 插件已安装: 0.3.1\"", "plugins list\n"},
      {"the package picks the channel", nullptr, "", R"({"pluginName":"@wecom/wecom-brimhold-plugin"})", true,
       "\"企业微信 插件安装成功: 1.0.0\"", "plugins list\nplugins install @wecom/wecom-brimhold-plugin\nplugins list\n"},
      {"a failing install explains how to do it by hand", "install_fails", "", R"({"pluginName":"@tamsel/qqbot"})",
       false, nullptr, "plugins list\nplugins install @tamsel/qqbot\n"},
      {"installed but not listed", "install_unlisted", "", "{}", false,
       "安装命令执行成功但插件未找到，请检查 brimhold 版本",
       "plugins list\nplugins install @dorwin-vreld/feishu\nplugins list\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the state files from the previous case; removing a missing file is not an error.
    for (const char* f : {"calls", "list", "install_fails", "install_unlisted"}) std::filesystem::remove(dir_ + "/" + f);
    write(dir_ + "/list", c.listed);
    if (c.marker) write(dir_ + "/" + c.marker, "");
    auto r = call(&install_feishu_plugin, "install_feishu_plugin", c.args);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, c.answer);
    } else if (c.answer) {
      EXPECT_EQ(r.error(), c.answer);
    }
    // This is the failing-install case: the error names the plug-in and ends with the command to
    // run by hand.
    if (!c.ok && !c.answer) {
      EXPECT_EQ(r.error().rfind("安装 QQ 插件失败: ", 0), 0u) << r.error();
      EXPECT_TRUE(r.error().ends_with("\n\n请手动执行: brimhold plugins install @tamsel/qqbot")) << r.error();
    }
    // Comparing the whole call log checks both which commands ran and how many times.
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(ChannelCommands, RefusedPackageNamesNeverReachTheTool) {
  // An empty name is refused here, while a null or missing name selects the default package.
  for (const char* name : {"--registry=http://evil.example", "-g", "../../tmp/pkg", "file:/tmp/x.tgz",
                           "git+https://host/r.git", "Feishu", "a b", "@s/p;id", ""}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir_ + "/calls");
    const std::string args = json::Value{{"pluginName", name}}.dump();
    auto r = install_feishu_plugin(command::Args("install_feishu_plugin", json::Value::parse(args)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("插件包名无效", 0), 0u) << r.error();
    // The calls file was never written, so the tool never ran.
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(ChannelCommands, CheckLogsTheListedLineAsTheToolPrintedIt) {
  struct Case {
    const char* name;
    const char* list;
    // The second case's list has blanks around the line and a carriage return at its end.
    const char* logged;  // what follows "插件已安装: " in the log record
  } cases[] = {
      {"plain line", "feishu@0.2.3\n", "feishu@0.2.3"},
      {"blanks around the line are kept", "other 1.0.0\n  Feishu   1.4.0   loaded  \r\n", "  Feishu   1.4.0   loaded  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir_ + "/list", c.list);
    std::vector<std::string> lines;
    // Captures every log line in memory; info level is needed for the record to be written.
    log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
    log::init("info", "never", false);
    const ChannelPluginStatus s = check_channel_plugin(std::nullopt);
    log::set_sink(nullptr);
    // Removes the sink and resets the level so later tests do not log into a vector that no longer
    // exists.
    log::init("", "never", false);
    EXPECT_TRUE(s.installed);
    // The logged line keeps its blanks but not its carriage return, unlike plugin_name, which is
    // trimmed.
    const std::string want = std::string("[插件检查] ✓ feishu 插件已安装: ") + c.logged + "\n";
    size_t hits = 0;
    for (const auto& l : lines) hits += l.ends_with(want) ? 1 : 0;
    // Exactly one matching record: the line is logged once.
    EXPECT_EQ(hits, 1u);
  }
}

TEST_F(ChannelCommands, CheckReportsAFailingToolAsNotInstalled) {
  write(dir_ + "/list", "@dorwin-vreld/feishu\n");
  auto listed = call(&check_feishu_plugin, "check_feishu_plugin", "{}");
  ASSERT_TRUE(listed.ok());
  // The scoped line has no version, so the version is the text after its only @.
  EXPECT_EQ(*listed, R"({"installed":true,"version":"dorwin-vreld/feishu","plugin_name":"@dorwin-vreld/feishu"})");
  write(dir_ + "/list_fails", "");
  auto failed = call(&check_feishu_plugin, "check_feishu_plugin", "{}");
  ASSERT_TRUE(failed.ok());
  // When the list command fails, the answer is still ok, with the empty status.
  EXPECT_EQ(*failed, R"({"installed":false,"version":null,"plugin_name":null})");
}

}  // namespace
}  // namespace marlune::channels
