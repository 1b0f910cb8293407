/*
 * Implements the diagnostic commands: system information, a doctor check list, the gateway's
 * doctor --fix, an AI connection test, a channel test and a channel login. Each command runs the
 * gateway CLI and turns its output into a JSON or text reply. The verdicts come from small pure
 * readers (has_zero_count, summarize_fix_output, classify_ai_output, says_state,
 * find_channel_line, send_flags) that search the output for words, counts and JSON flags, so a
 * change in the CLI's wording changes the results. test_channel chains three steps: the channel's
 * status, its stored test target, then a test message.
 */
#include "commands/diagnostics/diagnostics.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "commands/channels/channels.hpp"
#include "gateway/cli.hpp"
#include "gateway/env_file.hpp"
#include "gateway/paths.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/timefmt.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace marlune::diagnostics {

namespace {

constexpr std::string_view kLog = "marlune::commands::diagnostics";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The next search starts after the whole match, so "aaaa" holds "aa" twice, not three times.
size_t count_non_overlapping(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}


// An absent value becomes JSON null, so the key is always present in the reply.
json::Ordered nullable(const std::optional<std::string>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

// Every doctor row carries the same four keys; suggestion is null when there is nothing to advise.
json::Ordered check_row(std::string name, bool passed, std::string message, std::optional<std::string> suggestion) {
  json::Ordered o;
  o["name"] = std::move(name);
  o["passed"] = passed;
  o["message"] = std::move(message);
  o["suggestion"] = nullable(suggestion);
  return o;
}

std::string local_time_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  // The 64-byte buffer fits the fixed 19-character pattern; strftime's returned length trims the
  // string.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---------------------------------------------------------------------------
// Pure readers

bool has_zero_count(std::string_view text, std::string_view word) {
  // The zero must not be the last digit of a larger number: "10 errors" is rejected because the
  // byte before the match is a digit, while "0 errors" at the start or after a space matches. The
  // search moves on one byte at a time, so every occurrence is checked.
  const std::string needle = "0 " + std::string(word);
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
    if (pos == 0 || text[pos - 1] < '0' || text[pos - 1] > '9') return true;
  }
  return false;
}

FixSummary summarize_fix_output(std::string_view cleaned) {
  const bool zero_errors = has_zero_count(cleaned, "errors");
  // Starts hopeful; only output that mentions "error" (any case) without a zero-error count turns
  // it to false. Since "0 errors" itself contains "error", it keeps true there.
  bool provisional = true;
  if (contains(text::lower_ascii(cleaned), "error")) provisional = zero_errors;

  std::optional<size_t> fixes;
  // Counts occurrences of the words, not the numbers printed beside them: "fixed 2 issues" gives
  // 1.
  if (contains(cleaned, "fixed") || contains(cleaned, "修复"))
    fixes = count_non_overlapping(cleaned, "fixed") + count_non_overlapping(cleaned, "修复");

  // All-clear markers win over any fix count, and a zero-warnings count alone is enough.
  if (contains(cleaned, "All checks passed") || contains(cleaned, "全部通过") || zero_errors ||
      has_zero_count(cleaned, "warnings"))
    return {true, "所有检查通过，配置正常"};
  // Example: "fixed 2 issues, 1 error" has no zero count and mentions "error", so the reply is
  // failure with a count of 1.
  if (fixes) return {provisional, "已修复 " + std::to_string(*fixes) + " 个问题"};
  if (provisional) return {true, "修复完成"};
  return {false, "修复过程"};
}

AiOutput classify_ai_output(std::string_view output) {
  AiOutput r;
  bool first = true;
  for (auto line : text::split_lines(output)) {
    // Lines holding ExperimentalWarning are dropped and the rest rejoined with newlines, so the
    // warning neither shows in the response nor counts as failure.
    if (contains(line, "ExperimentalWarning")) continue;
    if (!first) r.cleaned += '\n';
    r.cleaned += line;
    first = false;
  }
  // Plain substring tests over the cleaned text; only the "error" test ignores case.
  r.failed = contains(text::lower_ascii(r.cleaned), "error") || contains(r.cleaned, "401") || contains(r.cleaned, "403");
  return r;
}

bool says_state(std::string_view line, std::string_view word) {
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Each occurrence is tried in turn, so a later plain mention still counts after an earlier
  // negated one.
  for (size_t pos = line.find(word); pos != std::string_view::npos; pos = line.find(word, pos + 1)) {
    // A whole word only: "unconfigured" or "unlinked" hold the word but say
    // the opposite.
    if (pos > 0 && is_letter(line[pos - 1])) continue;
    const size_t end = pos + word.size();
    if (end < line.size() && is_letter(line[end])) continue;
    // Lowercasing the text before the word lets "Not " and "NOT-" negate as well. Example: in
    // "configured, not linked", "configured" is true and "linked" false.
    std::string before = text::lower_ascii(line.substr(0, pos));
    auto ends = [&](std::string_view suffix) {
      return before.size() >= suffix.size() && before.compare(before.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends("not ") || ends("not-")) continue;
    return true;
  }
  return false;
}

bool says_linked(std::string_view line) { return says_state(line, "linked"); }

std::optional<ChannelLine> find_channel_line(std::string_view listing, std::string_view lower_type) {
  for (auto raw : text::split_lines(listing)) {
    std::string line = text::trim(raw);
    // Only trimmed lines starting with "- " are channel entries; the first one whose lowercased
    // text contains the type is used.
    if (line.size() < 2 || line.compare(0, 2, "- ") != 0) continue;
    if (!contains(text::lower_ascii(line), lower_type)) continue;
    ChannelLine c;
    c.enabled = says_state(line, "enabled");
    c.configured = says_state(line, "configured");
    c.linked = says_state(line, "linked");
    // The detail is everything after the first colon, trimmed; it stays empty when the line has no
    // colon.
    if (auto colon = line.find(':'); colon != std::string::npos) c.detail = text::trim(line.substr(colon + 1));
    return c;
  }
  return std::nullopt;
}

// A non-object gives all flags false; ok, success and payload.ok need a boolean true, while the
// messageId flags only need the key present, whatever its value.
SendFlags send_flags(const json::Value& v) {
  SendFlags f;
  if (!v.is_object()) return f;
  auto bool_at = [](const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  f.ok = bool_at(v, "ok");
  f.success = bool_at(v, "success");
  f.message_id = v.contains("messageId");
  if (auto p = v.find("payload"); p != v.end() && p->is_object()) {
    f.payload_ok = bool_at(*p, "ok");
    f.payload_message_id = p->contains("messageId");
    if (auto r = p->find("result"); r != p->end() && r->is_object()) f.payload_result_message_id = r->contains("messageId");
  }
  return f;
}

// ---------------------------------------------------------------------------
// System information

command::Reply get_system_info(const command::Args&) {
  log::info(kLog, "[系统信息] 获取系统信息...");
  const std::string os = process::platform_name();
  const std::string arch = "x86_64";
  log::info(kLog, "[系统信息] OS: {}, Arch: {}", os, arch);
  // A failed lookup reports "unknown" rather than failing the command.
  auto os_version = process::run_bash_command("cat /etc/os-release | grep VERSION_ID | cut -d'=' -f2 | tr -d '\"'");
  std::optional<std::string> gw_version;
  const bool installed = gateway::find_gateway_cli().has_value();
  if (installed) {
    // The version is asked for only when the CLI is found; a failed run leaves it null.
    if (auto r = gateway::run_gateway_cli({"--version"})) gw_version = *r;
  }
  std::optional<std::string> node_version;
  if (auto r = process::get_program_version("node")) node_version = *r;

  json::Ordered o;
  o["os"] = os;
  o["os_version"] = os_version ? *os_version : std::string("unknown");
  o["arch"] = arch;
  o["brimhold_installed"] = installed;
  o["brimhold_version"] = nullable(gw_version);
  o["node_version"] = nullable(node_version);
  o["config_dir"] = gateway::get_gateway_home();
  return command::answer_json(o);
}

// ---------------------------------------------------------------------------
// Doctor and fix

command::Reply run_doctor(const command::Args&) {
  log::info(kLog, "[诊断] 开始运行系统诊断...");
  log::info(kLog, "[诊断] 检查 Brimhold 安装状态...");
  // Each check runs regardless of the others, and a failing one adds a row instead of ending the
  // command.
  json::Ordered rows = json::Ordered::array();

  const bool cli = gateway::find_gateway_cli().has_value();
  log::info(kLog, "[诊断] Brimhold 安装: {}", cli ? "✓" : "✗");
  rows.push_back(check_row("Brimhold 安装", cli, cli ? "Brimhold 已安装" : "Brimhold 未安装",
                           cli ? std::nullopt : std::optional<std::string>("运行: npm install -g brimhold")));

  auto node = process::get_program_version("node");
  rows.push_back(check_row("Node.js", node.ok(), node ? *node : std::string("未安装"),
                           node ? std::nullopt : std::optional<std::string>("请安装 Node.js 22+")));

  const std::string cfg = gateway::get_config_file_path();
  const bool cfg_ok = fs::exists_stat(cfg);
  rows.push_back(check_row("配置文件", cfg_ok, cfg_ok ? "配置文件存在: " + cfg : std::string("配置文件不存在"),
                           cfg_ok ? std::nullopt : std::optional<std::string>("运行 brimhold 初始化配置")));

  const std::string env = gateway::get_env_file_path();
  const bool env_ok = fs::exists_stat(env);
  rows.push_back(check_row("环境变量", env_ok, env_ok ? "环境变量文件存在: " + env : std::string("环境变量文件不存在"),
                           env_ok ? std::nullopt : std::optional<std::string>("请配置 AI API Key")));

  if (cli) {
    auto r = gateway::run_gateway_cli({"doctor"});
    // Passes when the run succeeds and its output lacks "invalid" (case-sensitive); the row's
    // message is the output, or the run's error text.
    const bool passed = r.ok() && !contains(*r, "invalid");
    rows.push_back(check_row("Brimhold Doctor", passed, r ? *r : r.error(), std::nullopt));
  }
  return command::answer_json(rows);
}

command::Reply run_brimhold_fix(const command::Args&) {
  log::info(kLog, "[修复] 开始运行 brimhold doctor --fix...");
  // A missing CLI is reported before anything runs.
  if (!gateway::find_gateway_cli()) return err("找不到 brimhold 命令，请先通过 npm install -g brimhold 安装");
  log::info(kLog, "[修复] 执行: brimhold doctor --fix");
  auto r = gateway::run_gateway_cli({"doctor", "--fix"});
  if (!r) {
    log::error(kLog, "[修复] 命令执行失败: {}", r.error());
    return err("修复命令执行失败: " + r.error());
  }
  log::info(kLog, "[修复] 命令执行完成");
  // Escape codes are stripped before summarizing, so colour sequences between words do not hide
  // phrases such as "0 errors"; the cleaned text is also what the reply returns.
  const std::string cleaned = text::strip_ansi_codes(*r);
  const FixSummary s = summarize_fix_output(cleaned);
  log::info(kLog, "[修复] 结果: {}", s.message);
  json::Ordered o;
  o["success"] = s.success;
  o["message"] = s.message;
  o["details"] = cleaned;
  return command::answer_json(o);
}

// ---------------------------------------------------------------------------
// AI connection test

command::Reply test_ai_connection(const command::Args&) {
  log::info(kLog, "[AI测试] 开始测试 AI 连接...");
  // The latency covers the whole CLI run, start-up included; the steady clock is unaffected by
  // wall-clock changes.
  const auto start = std::chrono::steady_clock::now();
  log::info(kLog, "[AI测试] 执行: brimhold agent --local --to +1234567890 --message 回复 OK");
  auto r = gateway::run_gateway_cli({"agent", "--local", "--to", "+1234567890", "--message", "回复 OK"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const uint64_t latency =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log::info(kLog, "[AI测试] 命令执行完成, 耗时: {}ms", latency);

  json::Ordered o;
  // The reply always has the same six keys; provider and model are fixed labels, and response and
  // error stay null unless set below.
  o["success"] = false;
  o["provider"] = "current";
  o["model"] = "default";
  o["response"] = nullptr;
  o["error"] = nullptr;
  o["latency_ms"] = latency;
  if (!r) {
    o["error"] = r.error();
    return command::answer_json(o);
  }
  log::debug(kLog, "[AI测试] 原始输出: {}", *r);
  AiOutput out = classify_ai_output(*r);
  if (out.failed) {
    log::warn(kLog, "[AI测试] ✗ AI 连接测试失败: {}", out.cleaned);
    o["error"] = out.cleaned;
  } else {
    log::info(kLog, "[AI测试] ✓ AI 连接测试成功");
    o["success"] = true;
    o["response"] = out.cleaned;
  }
  return command::answer_json(o);
}

// ---------------------------------------------------------------------------
// Channel test

namespace {

// The channel types whose test sends a message; the others are judged by
// their status alone. Where each one's target is stored is the channel
// settings' business.
constexpr std::string_view kMessageTestedTypes[] = {"slack", "discord", "telegram", "feishu"};

// The env key holding the test target of `lower_type`, when its test sends
// a message.
std::optional<std::string> test_target_key(std::string_view lower_type) {
  bool tested = false;
  // A type outside the list needs no target key and is judged by its status alone.
  for (auto t : kMessageTestedTypes) tested = tested || t == lower_type;
  if (!tested) return std::nullopt;
  for (const auto& type : channels::channel_types()) {
    // The type must also declare a non-empty test field in the channel settings; otherwise status
    // alone decides.
    if (type.id == lower_type && !type.test_field.empty()) return channels::env_key(type.id, type.test_field);
  }
  return std::nullopt;
}

command::Reply channel_result(const std::string& channel, bool success, std::string message,
                          std::optional<std::string> error) {
  // Every channel reply carries the same four keys, with a null error on success.
  json::Ordered o;
  o["success"] = success;
  o["channel"] = channel;
  o["message"] = std::move(message);
  o["error"] = nullable(error);
  return command::answer_json(o);
}

}  // namespace

command::Reply test_channel(const command::Args& args) {
  auto type_arg = args.get<std::string>("channelType");
  if (!type_arg) return std::move(type_arg).take_err();
  const std::string& type = *type_arg;
  log::info(kLog, "[渠道测试] 测试渠道: {}", type);
  // The type is checked before any CLI run, so a rejected one never reaches the gateway's
  // arguments.
  if (!channels::is_valid_channel_type(type))
    return channel_result(type, false, "无效的渠道类型: " + type,
                          "渠道类型只能包含字母、数字、下划线和连字符，且不能以连字符开头");
  // The lowercased type is what is matched in the listing and the JSON, and what is passed as
  // --channel.
  const std::string lower = text::lower_ascii(type);

  // Step 1: the channel's state in the status listing.
  log::info(kLog, "[渠道测试] 步骤1: 检查渠道状态...");
  std::optional<std::string> status_word;
  std::string detail;
  auto status = gateway::run_gateway_cli({"channels", "status"});
  if (!status) {
    detail = "命令执行失败: " + status.error();
  } else {
    log::info(kLog, "[渠道测试] status 命令执行成功");
    if (auto line = find_channel_line(*status, lower)) {
      log::info(kLog, "[渠道测试] {} 状态: enabled={}, configured={}, linked={}", type, tf(line->enabled),
                tf(line->configured), tf(line->linked));
      if (!line->configured) {
        log::info(kLog, "[渠道测试] {} 未配置", type);
        return channel_result(type, false, type + " 未配置", "请运行: brimhold channels add --channel " + lower);
      }
      // The label prefers "linked", then the line's own detail, then "configured".
      status_word = line->linked ? std::string("已链接") : !line->detail.empty() ? line->detail : std::string("已配置");
    } else {
      // When no listing line names the channel, the output is searched for a JSON block with
      // channels.<type> as an object.
      auto block = text::extract_json_from_output(*status);
      std::optional<json::Value> doc;
      if (block)
        if (auto parsed = json::parse(*block)) doc = std::move(*parsed);
      const json::Value* entry = nullptr;
      if (doc && doc->is_object()) {
        auto ch = doc->find("channels");
        if (ch != doc->end() && ch->is_object()) {
          auto it = ch->find(lower);
          if (it != ch->end() && it->is_object()) entry = &*it;
        }
      }
      auto flag = [&](const char* key) {
        auto it = entry->find(key);
        return it != entry->end() && it->is_boolean() && it->get<bool>();
      };
      // flag reads through entry, so it is only called after the && has found entry non-null.
      if (entry && flag("configured"))
        status_word = flag("linked") ? "已链接" : "已配置";
      else
        detail = "无法解析 " + type + " 的状态";
    }
  }
  // With no label the channel is taken as not connected and no message is sent; detail holds the
  // failed run or the parse failure.
  if (!status_word) {
    log::info(kLog, "[渠道测试] {}", detail);
    log::info(kLog, "[渠道测试] {} 状态检查失败，不发送测试消息", type);
    return channel_result(type, false, type + " 未连接", detail);
  }
  log::info(kLog, "[渠道测试] {} 状态正常 ({})", type, *status_word);

  // Step 2: the stored test target.
  const auto target_key = test_target_key(lower);
  // A status-only type succeeds here with the label from step 1.
  if (!target_key) {
    log::info(kLog, "[渠道测试] {} 不需要发送测试消息（状态检查即可）", type);
    return channel_result(type, true, type + " 状态正常 (" + *status_word + ")", std::nullopt);
  }
  log::info(kLog, "[渠道测试] 步骤2: 获取测试目标...");
  const std::string hint = "请配置 " + *target_key;
  auto stored = gateway::get_env_file_value(*target_key);
  // A failed read or an absent key is not a failure: the test succeeds on status and the reply
  // asks for the key to be set.
  if (!stored || !*stored) {
    log::info(kLog, "[渠道测试] {} 未配置测试目标，跳过发送消息 ({})", type, hint);
    return channel_result(type, true, type + " 状态正常 (" + *status_word + ") - " + hint, std::nullopt);
  }
  const std::string target = **stored;

  // Step 3: the test message.
  log::info(kLog, "[渠道测试] 步骤3: 发送测试消息到 {}", target);
  const std::string message = "🤖 Brimhold 测试消息\n\n✅ 连接成功！\n⏰ " + local_time_text();
  log::info(kLog, "[渠道测试] 执行: brimhold message send --channel {} --target {} ...", lower, target);
  // The target comes from a file anyone may edit: one that starts with "-"
  // (a Telegram group id, or an option smuggled in) is joined to its option
  // so that the tool can only read it as the target.
  std::vector<std::string> send_args = {"message", "send", "--channel", lower};
  if (target.starts_with("-")) {
    send_args.push_back("--target=" + target);
  } else {
    send_args.insert(send_args.end(), {"--target", target});
  }
  // The send's output is then searched for a JSON block below.
  send_args.insert(send_args.end(), {"--message", message, "--json"});
  auto sent = gateway::run_gateway_cli(send_args);
  if (!sent) {
    log::info(kLog, "[渠道测试] ✗ {} 发送命令执行失败: {}", type, sent.error());
    return channel_result(type, false, type + " 消息发送失败", sent.error());
  }
  log::info(kLog, "[渠道测试] 发送命令输出长度: {}", sent->size());
  bool ok = false;
  if (auto block = text::extract_json_from_output(*sent); !block) {
    log::info(kLog, "[渠道测试] 未提取到 JSON，检查关键词");
    const std::string low = text::lower_ascii(*sent);
    // Without JSON the send counts as sent when the lowercased output mentions neither "error" nor
    // "failed".
    ok = !contains(low, "error") && !contains(low, "failed");
  } else {
    log::info(kLog, "[渠道测试] 提取到 JSON: {}", *block);
    if (auto parsed = json::parse(*block); !parsed) {
      // JSON that does not parse leaves ok false.
      log::info(kLog, "[渠道测试] JSON 解析失败");
    } else {
      const SendFlags f = send_flags(*parsed);
      log::info(kLog,
                "[渠道测试] 判断条件: ok={}, success={}, messageId={}, payload.ok={}, payload.messageId={}, "
                "payload.result.messageId={}",
                tf(f.ok), tf(f.success), tf(f.message_id), tf(f.payload_ok), tf(f.payload_message_id),
                tf(f.payload_result_message_id));
      // Any one of the six flags marks the send as done.
      ok = f.any();
    }
  }
  if (ok) {
    log::info(kLog, "[渠道测试] ✓ {} 测试消息发送成功", type);
    return channel_result(type, true, type + " 测试消息已发送 (" + *status_word + ")", std::nullopt);
  }
  log::info(kLog, "[渠道测试] ✗ {} 测试消息发送失败", type);
  // The failure reply carries the whole send output as its error.
  return channel_result(type, false, type + " 消息发送失败", *sent);
}

// ---------------------------------------------------------------------------
// WhatsApp login

command::Reply start_channel_login(const command::Args& args) {
  auto type_arg = args.get<std::string>("channelType");
  if (!type_arg) return std::move(type_arg).take_err();
  const std::string& type = *type_arg;
  log::info(kLog, "[渠道登录] 开始渠道登录流程: {}", type);
  // Only one channel type has a login flow; any other is refused before anything runs.
  if (type != "whatsapp") return err("不支持 " + type + " 的登录向导");

  log::info(kLog, "[渠道登录] WhatsApp 登录流程...");
  log::info(kLog, "[渠道登录] 启用 whatsapp 插件...");
  auto enabled = gateway::run_gateway_cli({"plugins", "enable", "whatsapp"});
  (void)enabled;

  // The env file is read as data, never run: its pairs go straight into the
  // login command's environment, with the same precedence as the service.
  auto cli = gateway::find_gateway_cli();
  if (!cli) return err("WhatsApp 登录失败: 找不到 brimhold 命令，请确保已通过 npm install -g brimhold 安装");
  const std::string path = process::build_extended_path();
  // The login's environment is built from the gateway's env file, the extended PATH and the
  // exported gateway token.
  auto env = gateway::gateway_env_overrides(gateway::load_gateway_env_file(), path, gateway::exported_gateway_token());
  // A bare name is looked up in the PATH of `env`, the extended one.
  auto r = process::run_captured(*cli, {"channels", "login", "--channel", type, "--verbose"}, env);
  if (!r) return err("WhatsApp 登录失败: " + r.error());
  if (!r->success()) {
    std::string e = text::trim(text::lossy_utf8(r->err));
    // A non-zero exit is reported through its trimmed stderr, or through the exit code when stderr
    // is empty.
    if (e.empty()) e = "Command failed with exit code: " + text::some_none(r->code);
    return err("WhatsApp 登录失败: " + e);
  }
  log::info(kLog, "[渠道登录] 登录命令执行完成");
  // The reply is text, not JSON: a fixed notice followed by the command's trimmed stdout.
  return command::answer_text("WhatsApp 登录流程已启动。\n\n" + text::trim(text::lossy_utf8(r->out)));
}

}  // namespace marlune::diagnostics
