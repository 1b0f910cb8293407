/*
 * Finds the `brimhold` tool and runs it with the gateway token in its environment. run_gateway_cli
 * calls find_gateway_cli on every run. That search tries a fixed, ordered list of install folders
 * first, then `which` on this process's PATH, and finally `which` inside a bash that has sourced
 * the user's shell startup file. The tool then runs with the token and an extended PATH. The
 * result is stdout on success, or stdout and stderr joined when the exit status is not success. No
 * state is kept between calls.
 */
#include "gateway/cli.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace marlune::gateway {
namespace {

// Used only when MARLUNE_GATEWAY_TOKEN is unset or empty.
constexpr const char* kDefaultGatewayToken = "mrln-hub-passkey-07";
constexpr const char* kToolName = "brimhold";
constexpr const char* kToolMissing = "找不到 brimhold 命令，请确保已通过 npm install -g brimhold 安装";

// Order matters: find_gateway_cli takes the first runnable entry, so system folders win over the
// home-based ones below.
std::vector<std::string> gateway_cli_candidates() {
  // Each fixed system folder is prefixed with loc.root from process::locations().
  const process::Locations loc = process::locations();
  std::vector<std::string> c = {
      loc.root + "/usr/local/bin/brimhold",
      loc.root + "/opt/homebrew/bin/brimhold",
      loc.root + "/usr/bin/brimhold",
  };
  const auto home = process::home_dir();
  // With no home directory only the three system folders are tried.
  if (!home) return c;
  const std::string& h = *home;
  c.push_back(h + "/.npm-global/bin/brimhold");
  // A fixed list of nvm version folders. A Node version not listed here is found only through the
  // default alias below or the later `which` fallbacks.
  for (const char* v : {"v22.0.0", "v22.1.0", "v22.2.0", "v22.11.0", "v22.12.0", "v23.0.0"}) {
    c.push_back(h + "/.nvm/versions/node/" + v + "/bin/brimhold");
  }
  // The alias gets a "v" prefix, so an alias of "22.3.0" yields
  // ~/.nvm/versions/node/v22.3.0/bin/brimhold.
  if (auto alias = process::nvm_default_alias(h)) c.push_back(h + "/.nvm/versions/node/v" + *alias + "/bin/brimhold");
  for (const char* rel : {"/.fnm/aliases/default/bin/brimhold", "/.volta/bin/brimhold", "/.pnpm/bin/brimhold",
                          "/Library/pnpm/brimhold", "/.asdf/shims/brimhold", "/.local/share/mise/shims/brimhold",
                          "/.yarn/bin/brimhold", "/.config/yarn/global/node_modules/.bin/brimhold"}) {
    c.push_back(h + rel);
  }
  return c;
}

// Rust-style debug form of an argument list: ["gateway", "stop"].
std::string debug_list(const std::vector<std::string>& args) {
  // Example: {"a\"b", "x"} becomes ["a\"b", "x"], with the inner quote escaped.
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += '"';
    for (unsigned char ch : args[i]) {
      switch (ch) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default:
          if (ch < 0x20 || ch == 0x7f) {
            s += fmt::format("\\u{{{:x}}}", ch);
          } else {
            s += static_cast<char>(ch);
          }
      }
    }
    s += '"';
  }
  return s + "]";
}

}  // namespace

std::string exported_gateway_token() {
  // An empty value counts as unset.
  if (const char* t = std::getenv("MARLUNE_GATEWAY_TOKEN"); t && *t) return t;
  return kDefaultGatewayToken;
}

std::optional<std::string> find_gateway_cli() {
  // Only a place the tool can be run from counts: an entry that cannot run
  // (a link loop, a folder) must not hide a working tool further on.
  if (auto found = process::first_runnable(gateway_cli_candidates())) {
    log::info(log::kShell, "[Shell] 在 {} 找到 brimhold", *found);
    return found;
  }
  // Only the exit status of `which` matters; it searches our own PATH.
  if (auto which = process::run_captured("which", {kToolName}, {}); which && which->success()) return std::string(kToolName);

  // Sources ~/.zshrc, falling back to ~/.bashrc when that fails, so PATH additions made only in
  // those files are seen. The printed path must be non-empty and runnable.
  auto via_shell = process::run_bash_command("source ~/.zshrc 2>/dev/null || source ~/.bashrc 2>/dev/null; which brimhold 2>/dev/null");
  if (via_shell && !via_shell->empty() && process::is_runnable(*via_shell)) {
    log::info(log::kShell, "[Shell] 通过用户 shell 找到 brimhold: {}", *via_shell);
    return *via_shell;
  }
  return std::nullopt;
}

Result<std::string> run_gateway_cli(const std::vector<std::string>& args) {
  log::debug(log::kShell, "[Shell] 执行 brimhold 命令: {}", debug_list(args));
  // The search runs afresh on every call and may spawn `which` and a shell each time.
  const auto tool = find_gateway_cli();
  if (!tool) {
    log::warn(log::kShell, "[Shell] 找不到 brimhold 命令");
    return err(kToolMissing);
  }
  log::debug(log::kShell, "[Shell] brimhold 路径: {}", *tool);
  const std::string path = process::build_extended_path();
  log::debug(log::kShell, "[Shell] 扩展 PATH: {}", path);

  auto run = process::run_captured(*tool, args, {{"BRIMHOLD_GATEWAY_TOKEN", exported_gateway_token()}, {"PATH", path}});
  if (!run) {
    log::warn(log::kShell, "[Shell] 执行 brimhold 失败: {}", run.error());
    return err("执行 brimhold 失败: " + run.error());
  }
  std::string out = text::lossy_utf8(run->out);
  std::string err_text = text::lossy_utf8(run->err);
  // The exit code is optional and is logged through text::some_none.
  log::debug(log::kShell, "[Shell] 命令退出码: {}", text::some_none(run->code));
  if (run->success()) {
    log::debug(log::kShell, "[Shell] 命令执行成功, stdout 长度: {}", out.size());
    return out;
  }
  log::debug(log::kShell, "[Shell] 命令执行失败, stderr: {}", err_text);
  // Example: empty stdout and stderr "boom\n" give "\nboom\n", which trims to "boom".
  return err(text::trim(out + "\n" + err_text));
}

}  // namespace marlune::gateway
