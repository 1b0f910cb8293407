/*
 * Tests the diagnostics commands in two layers. First, pure text classifiers (fix summaries, zero
 * counts, AI output, channel status lines, send flags and channel type names) are fed literal
 * strings. Then run_doctor, run_brimhold_fix, test_ai_connection, test_channel,
 * start_channel_login and get_system_info run inside a Sandbox whose installed CLI answers from a
 * table keyed by subcommand and records each call's arguments. call parses each reply with key
 * order kept, so keys_of can pin field order. The recorded calls show which argument lists reach
 * the external tool, including that unsafe channel types and dash-leading targets never become
 * options.
 */
#include "commands/channels/channels.hpp"
#include "commands/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway/cli.hpp"
#include "support/service_sandbox.hpp"

namespace marlune::diagnostics {
namespace {

using marlune::testing::Sandbox;
using marlune::testing::write_all;
using nlohmann::json;
using nlohmann::ordered_json;

// Fails the current test when the command returns an error, then gives back null so later checks
// fail on content instead of on parsing; it parses into ordered_json so the reply's key order
// survives.
ordered_json call(command::Reply (*fn)(const command::Args&), const char* name, json args = json::object()) {
  auto r = fn(command::Args(name, std::move(args)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? ordered_json::parse(*r) : ordered_json();
}

// Lists keys in stored order, which is only meaningful for ordered_json because it keeps insertion
// order.
std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// The cases fix the precedence of verdicts. A passing phrase, or a zero error or warning count,
// gives the all-passed verdict even when fixes are mentioned. Otherwise any error mention fails
// the run, reporting a fix count when one is found and a generic process message when not. The
// count adds up occurrences of both fix words, so fixedfixed counts twice. Warnings alone still
// succeed with the plain completion message.
TEST(FixSummary, CountsAndVerdicts) {
  struct Case {
    const char* output;
    bool success;
    const char* message;
  } cases[] = {
      {"Found 2 errors\nfixed: gateway.mode", false, "已修复 1 个问题"},
      {"All checks passed\nfixed one thing", true, "所有检查通过，配置正常"},
      {"Summary: 10 errors", false, "修复过程"},
      {"Summary: 10 errors, 1 fixed", false, "已修复 1 个问题"},
      {"Summary: 0 errors", true, "所有检查通过，配置正常"},
      {"0 warnings", true, "所有检查通过，配置正常"},
      {"20 warnings", true, "修复完成"},
      {"nothing to report", true, "修复完成"},
      {"Error: config unreadable", false, "修复过程"},
      {"配置全部通过", true, "所有检查通过，配置正常"},
      {"已修复 token; fixedfixed", true, "已修复 3 个问题"},
      {"errors: 0 errors remain after 1 fixed", true, "所有检查通过，配置正常"},
  };
  for (const auto& c : cases) {
    auto s = summarize_fix_output(c.output);
    EXPECT_EQ(s.success, c.success) << c.output;
    EXPECT_EQ(s.message, c.message) << c.output;
  }
}

// A zero counts only when no digit comes before it, so 10 and 100 are not zero, but a letter
// before it (x0) is allowed. Any one zero occurrence is enough, and the word must follow exactly
// as given, so the singular error does not match errors.
TEST(FixSummary, ZeroCountIsAWholeNumber) {
  struct Case {
    const char* text;
    bool zero;
  } cases[] = {
      {"0 errors", true}, {"(0 errors)", true}, {"x0 errors", true}, {"10 errors", false},
      {"100 errors", false}, {"10 errors, 0 errors", true}, {"0 error", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_zero_count(c.text, "errors"), c.zero) << c.text;
}

// Lines holding the warning marker are removed whole, even when they also say error. Then one
// trailing line break, LF or CRLF, is trimmed, so A\n\nB\n\n keeps its final newline. Failure is a
// substring match on the cleaned text: 4011 holds 401, and a sentence saying no errors still
// counts as failed.
TEST(AiOutput, WarningsDroppedAndErrorsRecognised) {
  struct Case {
    const char* output;
    bool failed;
    const char* cleaned;
  } cases[] = {
      {"(node:1) ExperimentalWarning: x\r\n(node:1) ExperimentalWarning: y\n", false, ""},
      {"(node:1) ExperimentalWarning: x", false, ""},
      {"OK\n", false, "OK"},
      {"OK\r\n", false, "OK"},
      {"A\n\nB\n\n", false, "A\n\nB\n"},
      {"(node:1) ExperimentalWarning: x\nOK\n", false, "OK"},
      {"Error: model not found", true, "Error: model not found"},
      {"HTTP 4011 denied", true, "HTTP 4011 denied"},
      {"status 403", true, "status 403"},
      {"I found no errors in your request.", true, "I found no errors in your request."},
      {"warn ExperimentalWarning error\nfine", false, "fine"},
  };
  for (const auto& c : cases) {
    auto r = classify_ai_output(c.output);
    EXPECT_EQ(r.failed, c.failed) << c.output;
    EXPECT_EQ(r.cleaned, c.cleaned) << c.output;
  }
}

// Only lines that start with a dash and a space, after optional indentation, count. The type is
// matched ignoring case and may be followed by more words before the colon, and the first such
// line wins. The detail is the trimmed text after the first colon, or empty when there is none,
// but the flags are still read from the line. Each flag needs its word whole and not negated by a
// preceding not (with a space or hyphen), in any case; forms such as unlinked or preconfigured
// leave the flag false.
TEST(ChannelStatus, ReadsTheChannelsLine) {
  struct Case {
    const char* name;
    const char* listing;
    const char* type;
    bool found, enabled, configured, linked;
    const char* detail;
  } cases[] = {
      {"linked", "Channels:\n- Telegram default: enabled, configured, linked\n", "telegram", true, true, true, true,
       "enabled, configured, linked"},
      {"detail after the first colon", "  - slack: enabled, configured, running: ok  \n", "slack", true, true, true,
       false, "enabled, configured, running: ok"},
      {"not linked is not linked", "- whatsapp: enabled, configured, not linked\n", "whatsapp", true, true, true,
       false, "enabled, configured, not linked"},
      {"unlinked is not linked", "- whatsapp: configured, unlinked\n", "whatsapp", true, false, true, false,
       "configured, unlinked"},
      {"not configured", "- discord: not configured\n", "discord", true, false, false, false, "not configured"},
      {"neither word", "- feishu: enabled\n", "feishu", true, true, false, false, "enabled"},
      {"no colon", "- qq enabled configured\n", "qq", true, true, true, false, ""},
      {"only dash lines count", "telegram: configured\n-telegram configured\n", "telegram", false, false, false, false,
       ""},
      {"first matching line wins", "- slack: not configured\n- slack: configured\n", "slack", true, false, false,
       false, "not configured"},
      // Words count whole: a longer word holding one says something else.
      {"unconfigured is not configured", "- discord: enabled, unconfigured\n", "discord", true, true, false, false,
       "enabled, unconfigured"},
      {"capitalised negation", "- slack: Not configured, Not linked, Unlinked\n", "slack", true, false, false, false,
       "Not configured, Not linked, Unlinked"},
      {"not enabled", "- qq: not enabled, not-linked, configured\n", "qq", true, false, true, false,
       "not enabled, not-linked, configured"},
      {"words inside other words", "- qq: preconfigured, relinked, reenabled\n", "qq", true, false, false, false,
       "preconfigured, relinked, reenabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = find_channel_line(c.listing, c.type);
    ASSERT_EQ(line.has_value(), c.found);
    // A line that is not found has no fields to compare, so the rest of the checks are skipped.
    if (!line) continue;
    EXPECT_EQ(line->enabled, c.enabled);
    EXPECT_EQ(line->configured, c.configured);
    EXPECT_EQ(line->linked, c.linked);
    EXPECT_EQ(line->detail, c.detail);
  }
}

// ok and success count only when they are JSON true, not a string or a number. A messageId counts
// by its presence alone, even when null. The payload forms need payload to be an object, so a list
// payload, or a result at the top level, gives nothing. A document that is not an object sets no
// flag.
TEST(SendFlags, SixWaysToSaySent) {
  struct Case {
    const char* json_text;
    SendFlags want;
  } cases[] = {
      {R"({"ok": false})", {}},
      {R"({"ok": true})", {true, false, false, false, false, false}},
      {R"({"ok": "true", "success": 1})", {}},
      {R"({"success": true})", {false, true, false, false, false, false}},
      {R"({"messageId": null})", {false, false, true, false, false, false}},
      {R"({"payload": {"ok": true}})", {false, false, false, true, false, false}},
      {R"({"payload": {"messageId": 5}})", {false, false, false, false, true, false}},
      {R"({"payload": {"result": {"messageId": "m"}}})", {false, false, false, false, false, true}},
      {R"({"payload": [1], "result": {"messageId": 1}})", {}},
      {R"([{"ok": true}])", {}},
  };
  for (const auto& c : cases) {
    auto f = send_flags(json::parse(c.json_text));
    EXPECT_EQ(f.ok, c.want.ok) << c.json_text;
    EXPECT_EQ(f.success, c.want.success) << c.json_text;
    EXPECT_EQ(f.message_id, c.want.message_id) << c.json_text;
    EXPECT_EQ(f.payload_ok, c.want.payload_ok) << c.json_text;
    EXPECT_EQ(f.payload_message_id, c.want.payload_message_id) << c.json_text;
    EXPECT_EQ(f.payload_result_message_id, c.want.payload_result_message_id) << c.json_text;
    EXPECT_EQ(f.any(), c.want.any()) << c.json_text;
  }
}

// Only non-empty ASCII letters, digits, underscores and hyphens are accepted, with no leading
// hyphen, so a type can never be read as an option or split into extra arguments.
TEST(ChannelType, OnlySafeNamesReachACommandLine) {
  struct Case {
    const char* type;
    bool ok;
  } cases[] = {
      {"telegram", true}, {"Feishu_2", true}, {"we-com", true}, {"", false},   {"-x", false},
      {"--help", false},  {"a b", false},     {"a;b", false},   {"ä", false},  {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(channels::is_valid_channel_type(c.type), c.ok) << c.type;
}

// ---------------------------------------------------------------------------
// Commands against the stand-in tool.

std::vector<json> cli_args(const Sandbox& box) {
  // Each record is one JSON line per tool call; only its argument list is kept, in call order.
  std::vector<json> out;
  for (const auto& l : box.cli_records()) out.push_back(json::parse(l)["args"]);
  return out;
}

// Without the tool, the report has four rows. With it, a fifth row carries the doctor output and
// passes only when the command succeeds and its output has no lowercase invalid. The third and
// fourth rows pass only when both files are written under the gateway home.
TEST(Doctor, RowsForEachCheck) {
  struct Case {
    const char* name;
    bool with_cli;
    const char* doctor_out;  // nullptr: doctor fails
    bool with_node, with_files;
    std::vector<bool> passed;
  } cases[] = {
      {"bare machine", false, "", false, false, {false, false, false, false}},
      {"all good", true, "Doctor ok", true, true, {true, true, true, true, true}},
      {"Invalid with a capital passes", true, "Invalid key ignored", true, false, {true, true, false, false, true}},
      {"invalid fails", true, "gateway.mode: invalid", true, true, {true, true, true, true, false}},
      {"doctor command fails", true, nullptr, true, true, {true, true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.with_cli) {
      json resp = c.doctor_out ? json{{"stdout", c.doctor_out}} : json{{"stderr", "boom"}, {"exit", 1}};
      box.install_cli(json{{"responses", {{"doctor", resp}}}}.dump());
    }
    // The second row passes with this version and shows the echoed text with its line break
    // removed.
    if (c.with_node) box.fake("node", "echo v16.20.0");
    if (c.with_files) {
      write_all(box.gateway_home() + "/brimhold.json", "{}");
      write_all(box.gateway_home() + "/env", "");
    }
    auto rows = call(&run_doctor, "run_doctor");
    ASSERT_EQ(rows.size(), c.passed.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(keys_of(rows[i]), (std::vector<std::string>{"name", "passed", "message", "suggestion"}));
      EXPECT_EQ(rows[i]["passed"], static_cast<bool>(c.passed[i])) << i;
      // Passing rows and the doctor row carry a null suggestion; failing earlier rows may carry
      // one.
      if (c.passed[i] || i == 4) {
        EXPECT_TRUE(rows[i]["suggestion"].is_null()) << i;
      }
    }
    EXPECT_EQ(rows[0]["name"], "Brimhold 安装");
    if (!c.with_cli) {
      EXPECT_EQ(rows[0]["suggestion"], "运行: npm install -g brimhold");
    }
    if (c.with_node) {
      EXPECT_EQ(rows[1]["message"], "v16.20.0");
    }
    if (c.with_files)
      EXPECT_EQ(rows[2]["message"], "配置文件存在: " + box.gateway_home() + "/brimhold.json");
    else
      EXPECT_EQ(rows[3]["suggestion"], "请配置 AI API Key");
    if (rows.size() == 5) {
      EXPECT_EQ(rows[4]["name"], "Brimhold Doctor");
      // The doctor row shows stdout when the command succeeds and stderr when it fails.
      EXPECT_EQ(rows[4]["message"], c.doctor_out ? c.doctor_out : "boom");
    }
  }
}

// A missing tool and a non-zero exit are errors of the command itself; the second joins stdout and
// stderr with a newline. A run that succeeds returns a record. Its details are the output with
// ANSI colour codes removed, and its verdict comes from summarize_fix_output: here a failure with
// one fix, because errors remain.
TEST(Fix, ReportsTheCleanedOutputOrTheFailure) {
  struct Case {
    const char* name;
    bool with_cli;
    json resp;
    bool ok;
    const char* answer;  // error text, or the message when ok
  } cases[] = {
      {"tool missing", false, json(), false, "找不到 brimhold 命令，请先通过 npm install -g brimhold 安装"},
      {"repair fails", true, json{{"stdout", "out"}, {"stderr", "err"}, {"exit", 2}}, false,
       "修复命令执行失败: out\nerr"},
      {"colours removed", true, json{{"stdout", "\x1b[32mfixed\x1b[0m 1 issue, 10 errors left"}}, true,
       "已修复 1 个问题"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.with_cli) box.install_cli(json{{"responses", {{"doctor --fix", c.resp}}}}.dump());
    auto r = run_brimhold_fix(command::Args("run_brimhold_fix", json::object()));
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.answer);
      continue;
    }
    auto o = ordered_json::parse(*r);
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"success", "message", "details"}));
    EXPECT_EQ(o["message"], c.answer);
    EXPECT_EQ(o["success"], false);
    EXPECT_EQ(o["details"], "fixed 1 issue, 10 errors left");
  }
}

// Every path, even a missing tool, yields the same six-field record rather than a command error. A
// reply goes in response and failure text in error, with the other left null. Output that holds
// only warnings counts as a successful empty reply.
TEST(AiTest, ResultRecordOnEveryPath) {
  struct Case {
    const char* name;
    bool with_cli;
    json resp;
    bool success;
    const char* response;  // nullptr: null
    const char* error;     // nullptr: null
  } cases[] = {
      {"warnings only", true, json{{"stdout", "(node) ExperimentalWarning: fetch\n"}}, true, "", nullptr},
      {"reply", true, json{{"stdout", "OK"}}, true, "OK", nullptr},
      {"reply printed as a line", true, json{{"stdout", "OK\n"}}, true, "OK", nullptr},
      {"unauthorised", true, json{{"stdout", "request failed: 401"}}, false, nullptr, "request failed: 401"},
      {"tool fails", true, json{{"stderr", "no model"}, {"exit", 1}}, false, nullptr, "no model"},
      {"tool missing", false, json(), false, nullptr,
       "找不到 brimhold 命令，请确保已通过 npm install -g brimhold 安装"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.with_cli) box.install_cli(json{{"responses", {{"agent", c.resp}}}}.dump());
    auto o = call(&test_ai_connection, "test_ai_connection");
    EXPECT_EQ(keys_of(o),
              (std::vector<std::string>{"success", "provider", "model", "response", "error", "latency_ms"}));
    EXPECT_EQ(o["success"], c.success);
    EXPECT_EQ(o["provider"], "current");
    EXPECT_EQ(o["model"], "default");
    EXPECT_EQ(o["response"], c.response ? ordered_json(c.response) : ordered_json(nullptr));
    EXPECT_EQ(o["error"], c.error ? ordered_json(c.error) : ordered_json(nullptr));
    EXPECT_TRUE(o["latency_ms"].is_number_unsigned());
    if (c.with_cli) {
      ASSERT_EQ(cli_args(box).size(), 1u);
      // The probe is a single local agent call with a fixed destination and message.
      EXPECT_EQ(cli_args(box)[0], json({"agent", "--local", "--to", "+1234567890", "--message", "回复 OK"}));
    }
  }
}

// One row of the channel test: the status listing, optional env file and send reply going in, and
// the expected record, plus whether a send happens, coming out.
struct ChannelCase {
  const char* name;
  const char* type;
  const char* status_out;      // nullptr: status command fails
  const char* env_file;        // nullptr: none
  json send_resp;              // null: built-in answer
  bool success;
  std::string message;
  const char* error;           // nullptr: null
  bool sends;
};

// Status decides everything before a send. A linked channel with its target in the env file gets a
// test message. A configured but unlinked one succeeds, quoting its detail, without sending. A
// missing target succeeds with a hint naming the env key to set. Status may also come as JSON,
// where configured must be boolean true. The type is echoed as given but passed to the tool in
// lowercase.
TEST(ChannelTest, StatusTargetAndSend) {
  const ChannelCase cases[] = {
      {"capitalised type, linked, sent", "Telegram", "- telegram: enabled, configured, linked\n",
       "export BRIMHOLD_TELEGRAM_USERID=\"12345\"\n", json(), true, "Telegram 测试消息已发送 (已链接)", nullptr, true},
      {"status word from the detail", "whatsapp", "- whatsapp: enabled, configured, running\n", nullptr, json(), true,
       "whatsapp 状态正常 (enabled, configured, running)", nullptr, false},
      {"not linked quotes its detail", "imessage", "- imessage: configured, not linked\n", nullptr, json(), true,
       "imessage 状态正常 (configured, not linked)", nullptr, false},
      {"not configured", "discord", "- discord: not configured\n", nullptr, json(), false, "discord 未配置",
       "请运行: brimhold channels add --channel discord", false},
      {"nothing to read", "slack", "Channels: none\n", nullptr, json(), false, "slack 未连接", "无法解析 slack 的状态",
       false},
      {"status command fails", "slack", nullptr, nullptr, json(), false, "slack 未连接", "命令执行失败: down", false},
      {"missing target", "slack", "- slack: configured, linked\n", nullptr, json(), true,
       "slack 状态正常 (已链接) - 请配置 BRIMHOLD_SLACK_TESTCHANNELID", nullptr, false},
      {"JSON status", "feishu", "{\"channels\": {\"feishu\": {\"configured\": true, \"linked\": false}}}",
       "export BRIMHOLD_FEISHU_TESTCHATID=\"oc_1\"\n", json{{"stdout", "sent {\"payload\": {\"result\": {\"messageId\": 1}}}"}},
       true, "feishu 测试消息已发送 (已配置)", nullptr, true},
      {"JSON status not configured", "feishu", "{\"channels\": {\"feishu\": {\"configured\": \"yes\"}}}", nullptr,
       json(), false, "feishu 未连接", "无法解析 feishu 的状态", false},
      {"send says ok false", "discord", "- discord: configured, linked\n",
       "export BRIMHOLD_DISCORD_TESTCHANNELID=\"c1\"\n", json{{"stdout", "{\"ok\": false}"}}, false,
       "discord 消息发送失败", "{\"ok\": false}", true},
      {"send without JSON says Failed", "discord", "- discord: configured, linked\n",
       "export BRIMHOLD_DISCORD_TESTCHANNELID=\"c1\"\n", json{{"stdout", "Failed to deliver"}}, false,
       "discord 消息发送失败", "Failed to deliver", true},
      {"send command fails", "discord", "- discord: configured, linked\n",
       "export BRIMHOLD_DISCORD_TESTCHANNELID=\"c1\"\n", json{{"stderr", "rate limited"}, {"exit", 1}}, false,
       "discord 消息发送失败", "rate limited", true},
      {"unsafe type never reaches the tool", "--help", "- --help: configured, linked\n", nullptr, json(), false,
       "无效的渠道类型: --help", "渠道类型只能包含字母、数字、下划线和连字符，且不能以连字符开头", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    json responses = json::object();
    responses["channels status"] =
        c.status_out ? json{{"stdout", c.status_out}} : json{{"stderr", "down"}, {"exit", 1}};
    // Only cases that expect a send set a reply for it; the rest leave that subcommand on the
    // tool's default answer.
    if (!c.send_resp.is_null()) responses["message send"] = c.send_resp;
    box.install_cli(json{{"responses", responses}}.dump());
    if (c.env_file) write_all(box.gateway_home() + "/env", c.env_file);

    auto o = call(&test_channel, "test_channel", json{{"channelType", c.type}});
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"success", "channel", "message", "error"}));
    EXPECT_EQ(o["success"], c.success);
    EXPECT_EQ(o["channel"], c.type);
    EXPECT_EQ(o["message"], c.message);
    EXPECT_EQ(o["error"], c.error ? ordered_json(c.error) : ordered_json(nullptr));

    // Each message call is checked for shape: nine arguments, the lowercased type fourth, the
    // message text eighth starting with the fixed test banner, and --json last.
    auto args = cli_args(box);
    bool sent = false;
    for (const auto& a : args) {
      if (a.size() < 2 || a[0] != "message") continue;
      sent = true;
      ASSERT_EQ(a.size(), 9u);
      EXPECT_EQ(a[3], std::string(c.type) == "Telegram" ? "telegram" : c.type);
      EXPECT_EQ(a[8], "--json");
      EXPECT_EQ(a[7].get<std::string>().rfind("🤖 Brimhold 测试消息\n\n✅ 连接成功！\n⏰ ", 0), 0u);
    }
    EXPECT_EQ(sent, c.sends);
    // A rejected type must cause no tool call at all, not even the status query.
    if (std::string(c.type) == "--help") {
      EXPECT_TRUE(args.empty());
    }
  }
}

// The four message-tested channels read their targets under the keys the
// channel settings write; the other channels with a target field (wecom, qq)
// are judged by their status alone, even with a target stored.
TEST(ChannelTest, TargetKeysAreTheOnesTheChannelSettingsWrite) {
  struct Case {
    const char* type;
    const char* env_file;  // nullptr: none
    std::string message;
  };
  const Case cases[] = {
      {"slack", nullptr, "slack 状态正常 (已链接) - 请配置 BRIMHOLD_SLACK_TESTCHANNELID"},
      {"discord", nullptr, "discord 状态正常 (已链接) - 请配置 BRIMHOLD_DISCORD_TESTCHANNELID"},
      {"telegram", nullptr, "telegram 状态正常 (已链接) - 请配置 BRIMHOLD_TELEGRAM_USERID"},
      {"feishu", nullptr, "feishu 状态正常 (已链接) - 请配置 BRIMHOLD_FEISHU_TESTCHATID"},
      {"wecom", "export BRIMHOLD_WECOM_USERID=\"u1\"\n", "wecom 状态正常 (已链接)"},
      {"qq", "export BRIMHOLD_QQ_USERID=\"u1\"\n", "qq 状态正常 (已链接)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Sandbox box;
    // Every type gets the same configured and linked status line, so only the type and the env
    // file change the outcome.
    const std::string status = std::string("- ") + c.type + ": configured, linked\n";
    box.install_cli(json{{"responses", {{"channels status", {{"stdout", status}}}}}}.dump());
    if (c.env_file) write_all(box.gateway_home() + "/env", c.env_file);

    auto o = call(&test_channel, "test_channel", json{{"channelType", c.type}});
    EXPECT_EQ(o["success"], true);
    EXPECT_EQ(o["message"], c.message);
    for (const auto& a : cli_args(box)) EXPECT_NE(a[0], "message") << a.dump();
  }
}

// The stored target is data from a file: one that starts with "-" must reach
// the tool as the target, never as an option of its own.
TEST(ChannelTest, TargetStartingWithADashStaysTheTarget) {
  // A target starting with a dash is passed joined as --target=value in one argument. That gives
  // eight arguments where a plain target gives nine, and the bare value must appear in no other
  // position.
  for (const char* target : {"-1001234567890", "--help", "-"}) {
    SCOPED_TRACE(target);
    Sandbox box;
    json responses = {{"channels status", {{"stdout", "- telegram: enabled, configured, linked\n"}}},
                      {"message send", {{"stdout", "{\"ok\": true}"}}}};
    box.install_cli(json{{"responses", responses}}.dump());
    write_all(box.gateway_home() + "/env", std::string("export BRIMHOLD_TELEGRAM_USERID=\"") + target + "\"\n");
    auto o = call(&test_channel, "test_channel", json{{"channelType", "telegram"}});
    EXPECT_EQ(o["success"], true) << o.dump();
    std::vector<json> sends;
    for (const auto& a : cli_args(box))
      if (a.size() >= 2 && a[0] == "message") sends.push_back(a);
    ASSERT_EQ(sends.size(), 1u);
    const json& a = sends[0];
    ASSERT_EQ(a.size(), 8u) << a.dump();
    EXPECT_EQ(a[4], std::string("--target=") + target);
    EXPECT_EQ(a[5], "--message");
    for (size_t i = 0; i < a.size(); ++i) {
      if (i != 4) EXPECT_NE(a[i], target) << i;
    }
  }
}

// The env file is read as data. Its command substitution must not run, so the canary file stays
// absent. Its PATH and gateway token do not reach the login; the login instead gets the exported
// gateway token and the extended search path. Two calls are expected in order: enabling the
// plugin, then the verbose login.
TEST(ChannelLogin, RunsTheToolDirectlyWithTheEnvFileAsData) {
  Sandbox box;
  box.install_cli();
  const std::string canary = box.dir + "/ran";
  write_all(box.gateway_home() + "/env", "export WA_SESSION=\"s1\"\nexport PATH=\"/evil\"\n"
                                         "export BRIMHOLD_GATEWAY_TOKEN=\"stolen\"\nexport X=\"$(touch " +
                                             canary + ")\"\n");
  auto r = start_channel_login(command::Args("start_channel_login", json{{"channelType", "whatsapp"}}));
  ASSERT_TRUE(r.ok()) << r.error();
  // The reply joins a fixed notice with the login output after a blank line.
  EXPECT_EQ(json::parse(*r), "WhatsApp 登录流程已启动。\n\nLinked.");
  EXPECT_FALSE(std::filesystem::exists(canary));

  auto records = box.cli_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(json::parse(records[0])["args"], json({"plugins", "enable", "whatsapp"}));
  auto login = json::parse(records[1]);
  EXPECT_EQ(login["args"], json({"channels", "login", "--channel", "whatsapp", "--verbose"}));
  EXPECT_EQ(login["token"], gateway::exported_gateway_token());
  EXPECT_EQ(login["path"], process::build_extended_path());
}

// Only the lowercase whatsapp type is supported, and other types fail before any tool call. Login
// failures carry the trimmed stderr, or an exit-code message when stderr is empty, and a missing
// tool's message is nested under the same failure prefix.
TEST(ChannelLogin, FailuresAndOtherTypes) {
  struct Case {
    const char* name;
    const char* type;
    bool with_cli;
    json resp;
    const char* error;
  } cases[] = {
      {"capitalised", "WhatsApp", true, json(), "不支持 WhatsApp 的登录向导"},
      {"other channel", "telegram", true, json(), "不支持 telegram 的登录向导"},
      {"login fails", "whatsapp", true, json{{"stderr", "pairing timed out\n"}, {"exit", 1}},
       "WhatsApp 登录失败: pairing timed out"},
      {"login fails silently", "whatsapp", true, json{{"exit", 3}},
       "WhatsApp 登录失败: Command failed with exit code: Some(3)"},
      {"tool missing", "whatsapp", false, json(),
       "WhatsApp 登录失败: 找不到 brimhold 命令，请确保已通过 npm install -g brimhold 安装"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.with_cli)
      box.install_cli(c.resp.is_null() ? "" : json{{"responses", {{"channels login", c.resp}}}}.dump());
    auto r = start_channel_login(command::Args("start_channel_login", json{{"channelType", c.type}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    if (std::string(c.type) != "whatsapp") {
      EXPECT_TRUE(box.cli_records().empty());
    }
  }
}

// The tool's version is expected to keep its trailing newline while the node version is trimmed.
// os and arch are compared with fixed values, so the test expects a Linux x86_64 host.
TEST(SystemInfo, ReportsToolsAndFolder) {
  Sandbox box;
  box.install_cli(R"({"version": "1.2.3"})");
  box.fake("node", "echo v22.1.0");
  auto o = call(&get_system_info, "get_system_info");
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"os", "os_version", "arch", "brimhold_installed", "brimhold_version",
                                                  "node_version", "config_dir"}));
  EXPECT_EQ(o["os"], "linux");
  EXPECT_EQ(o["arch"], "x86_64");
  EXPECT_EQ(o["brimhold_installed"], true);
  EXPECT_EQ(o["brimhold_version"], "1.2.3\n");
  EXPECT_EQ(o["node_version"], "v22.1.0");
  EXPECT_EQ(o["config_dir"], box.gateway_home());
  EXPECT_TRUE(o["os_version"].is_string());
}

}  // namespace
}  // namespace marlune::diagnostics
