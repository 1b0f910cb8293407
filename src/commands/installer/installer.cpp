/*
 * Checks for Node.js and the gateway command line tool, installs, updates or removes them through
 * generated bash scripts or npm, prepares the private config folder, and reports each outcome as
 * an InstallResult or a JSON reply. A process-wide optional sandbox, guarded by a mutex and read
 * as a copy through sandbox(), changes every script and probe: with_prelude replaces PATH, the
 * Linux script's /etc root moves under its sysroot, and the fixed Node.js locations are searched
 * under its probe root. Each command entry point calls a matching *_result function and passes its
 * record to answer. detect_node_version and detect_gateway_version are shared by the environment
 * check, the installers' post-checks and the update check.
 */
#include "commands/installer/installer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gateway/cli.hpp"
#include "gateway/paths.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace marlune::installer {

namespace {

// Log target passed to every log call in this file.
constexpr std::string_view kLog = "marlune::commands::installer";

constexpr const char* kNodeDownloadSite = "https://nodejs.org/en/download";
// Filled into the Linux script by linux_node_script; only the key address is shell-quoted there,
// the others are pasted into the root steps' single-quoted text.
constexpr const char* kDebKeyUrl = "https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key";
constexpr const char* kDebRepo = "https://deb.nodesource.com/node_22.x";
constexpr const char* kRpmRepo = "https://rpm.nodesource.com/pub_22.x/nodistro/nodejs";
constexpr const char* kRpmKeyUrl = "https://rpm.nodesource.com/gpgkey/ns-operations-public.key";

// Guards g_sandbox; set_sandbox_for_tests writes it and sandbox() reads it, both under this lock.
std::mutex g_sandbox_mu;
std::optional<ScriptSandbox> g_sandbox;

// Returns a copy, so callers use the sandbox without holding the lock and see a consistent value
// even if it is replaced meanwhile.
std::optional<ScriptSandbox> sandbox() {
  std::lock_guard lk(g_sandbox_mu);
  return g_sandbox;
}

// One shell word, whatever the text holds.
std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Without a sandbox the script is returned unchanged; with one, PATH is replaced (not extended) by
// the sandbox path, so every command in the script resolves only through it.
std::string with_prelude(std::string body) {
  auto sb = sandbox();
  if (!sb) return body;
  return "export PATH=" + sh_quote(sb->path) + "\n" + body;
}

// Resumes the search after the inserted text, so a replacement that contains the pattern is not
// expanded again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Success records carry no error text; failures carry a short message plus the detailed error.
InstallResult ok_result(std::string message) { return InstallResult{true, std::move(message), std::nullopt}; }
InstallResult fail_result(std::string message, std::string error) {
  return InstallResult{false, std::move(message), std::move(error)};
}

command::Reply answer(const InstallResult& r) { return command::answer_record(r); }

// Root steps run through one elevated bash each, so the user is asked once per
// step, and a refused or impossible elevation ends the script with a clear
// reason on standard error instead of carrying on silently.
constexpr const char* kLinuxNodeScript = R"SH(
ETC=@ETC@
BASH_BIN="$(command -v bash)"
elevation_failed() {
    echo "$1" >&2
    exit 126
}
as_root() {
    if [ "$(id -u)" = "0" ]; then
        "$@"
        return $?
    fi
    if command -v pkexec &> /dev/null; then
        pkexec "$@"
        rc=$?
        if [ $rc -eq 126 ] || [ $rc -eq 127 ]; then
            elevation_failed "获取管理员权限失败：授权被拒绝或无法进行 (pkexec 退出码 $rc)"
        fi
        return $rc
    fi
    if command -v sudo &> /dev/null; then
        if ! sudo -n true 2>/dev/null; then
            elevation_failed "获取管理员权限失败：没有 pkexec，sudo 需要密码"
        fi
        sudo -n "$@"
        return $?
    fi
    elevation_failed "获取管理员权限失败：未找到 pkexec 或 sudo"
}
ROOT_APT='
key="$1"; etc="$2"
install -d -m 0755 "$etc/apt/keyrings" "$etc/apt/sources.list.d" "$etc/apt/preferences.d" || exit 3
install -m 0644 "$key" "$etc/apt/keyrings/nodesource.asc" || exit 3
echo "deb [signed-by=$etc/apt/keyrings/nodesource.asc] @DEB_REPO@ nodistro main" > "$etc/apt/sources.list.d/nodesource.list" || exit 3
printf "%s\n" "Package: nodejs" "Pin: origin deb.nodesource.com" "Pin-Priority: 600" > "$etc/apt/preferences.d/nodejs" || exit 3
apt-get update || exit 3
DEBIAN_FRONTEND=noninteractive apt-get install -y nodejs || exit 3
'
ROOT_RPM='
etc="$1"; pm="$2"
install -d -m 0755 "$etc/yum.repos.d" || exit 3
printf "%s\n" "[nodesource-nodejs]" "name=Node.js Packages for Linux RPM based distros - \$basearch" "baseurl=@RPM_REPO@/\$basearch" "priority=9" "enabled=1" "gpgcheck=1" "gpgkey=@RPM_KEY@" "module_hotfixes=1" > "$etc/yum.repos.d/nodesource-nodejs.repo" || exit 3
"$pm" install -y nodejs || exit 3
'
step_failed() {
    echo "Node.js 安装步骤失败 (退出码 $1)" >&2
}
if command -v apt-get &> /dev/null; then
    echo "检测到 apt，使用 NodeSource 仓库..."
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    if curl -fsSL --proto '=https' --tlsv1.2 -o "$tmp/nodesource.asc" @DEB_KEY@; then
        as_root "$BASH_BIN" -c "$ROOT_APT" marlune-nodejs "$tmp/nodesource.asc" "$ETC" || step_failed $?
    else
        echo "下载 NodeSource 签名密钥失败" >&2
    fi
elif command -v dnf &> /dev/null; then
    echo "检测到 dnf，使用 NodeSource 仓库..."
    as_root "$BASH_BIN" -c "$ROOT_RPM" marlune-nodejs "$ETC" dnf || step_failed $?
elif command -v yum &> /dev/null; then
    echo "检测到 yum，使用 NodeSource 仓库..."
    as_root "$BASH_BIN" -c "$ROOT_RPM" marlune-nodejs "$ETC" yum || step_failed $?
elif command -v pacman &> /dev/null; then
    echo "检测到 pacman..."
    as_root pacman -S nodejs npm --noconfirm || step_failed $?
else
    echo "无法检测到支持的包管理器"
    exit 1
fi
node --version
)SH";

// Exits 1 when node is not found or the global npm install fails. On success the final version
// line becomes the end of the output that is appended to the success message.
constexpr const char* kUnixGatewayScript = R"SH(
if ! command -v node &> /dev/null; then
    echo "错误：请先安装 Node.js"
    exit 1
fi
echo "使用 npm 安装 Brimhold..."
if ! npm install -g brimhold@latest --unsafe-perm; then
    echo "npm install -g brimhold@latest 失败" >&2
    exit 1
fi
brimhold --version
)SH";

// Unlike the install script, it neither checks for node nor passes --unsafe-perm.
constexpr const char* kUpdateScript = R"SH(
echo "更新 Brimhold..."
if ! npm install -g brimhold@latest; then
    echo "npm install -g brimhold@latest 失败" >&2
    exit 1
fi
brimhold --version
)SH";

// npm's own exit status is ignored; the step fails only if the command still resolves on PATH
// afterwards.
constexpr const char* kUninstallScript = R"SH(
echo "卸载 Brimhold..."
npm uninstall -g brimhold
if command -v brimhold &> /dev/null; then
    echo "警告：brimhold 命令仍然存在"
    exit 1
fi
echo "Brimhold 已成功卸载"
)SH";

// set -e stops at the first failing command, except the config call, which is masked with || true.
// Each umask 077 runs in a subshell, so it keeps the nested folders at mode 700 without changing
// the rest of the script.
constexpr const char* kOneStepScript = R"SH(
set -e
echo "正在安装 Brimhold..."
npm install -g brimhold@latest
echo "初始化配置..."
brimhold config set gateway.mode local 2>/dev/null || true
mkdir -p -m 700 ~/.brimhold
(umask 077 && mkdir -p ~/.brimhold/agents/main/sessions)
(umask 077 && mkdir -p ~/.brimhold/agents/main/agent)
(umask 077 && mkdir -p ~/.brimhold/credentials)
brimhold --version
)SH";

}  // namespace

std::string get_platform_name() { return process::platform_name(); }

// Takes the major number: leading v's are stripped, the text before the first '.' is kept, and one
// leading '+' is allowed. It must be 1 to 10 digits and fit in 32 bits. "v22.11.0" gives 22 and
// passes; "v21.7.3" fails; a bare "22" with no dot also passes.
bool node_version_ok(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  std::string_view major = version.substr(0, version.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty() || major.size() > 10) return false;
  uint64_t n = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return false;
  // Only major 22 and above is accepted.
  return n > 21;
}

// Tries sources in order and returns the first version found: node on PATH, then fixed install
// folders, then version-manager folders under home, then an interactive shell's rc files. Returns
// nullopt when all of them fail.
std::optional<std::string> detect_node_version() {
  if (auto v = process::get_program_version("node")) return text::trim(*v);

  // With no sandbox the root is empty, so the candidates are plain absolute paths.
  const std::string root = sandbox() ? sandbox()->probe_root : std::string();
  std::vector<std::string> cands = {root + "/opt/homebrew/bin/node", root + "/usr/local/bin/node",
                                    root + "/usr/bin/node"};
  if (auto home = process::home_dir()) {
    // The fixed version folder names are only guesses; a version not in this list is reached only
    // through the default alias below or a later step.
    for (const char* v : {"v22.0.0", "v22.1.0", "v22.2.0", "v22.11.0", "v22.12.0", "v23.0.0"})
      cands.push_back(*home + "/.nvm/versions/node/" + v + "/bin/node");
    auto alias = fs::read_file_if_exists(*home + "/.nvm/alias/default");
    // The outer check is that the read succeeded, the inner one that the file exists. An alias of
    // "22" yields .../versions/node/v22/bin/node.
    if (alias && *alias) {
      std::string a = text::trim(**alias);
      if (!a.empty()) cands.push_back(*home + "/.nvm/versions/node/v" + a + "/bin/node");
    }
    for (const char* rel :
         {"/.fnm/aliases/default/bin/node", "/.volta/bin/node", "/.asdf/shims/node", "/.local/share/mise/shims/node"})
      cands.push_back(*home + rel);
  }
  for (const auto& c : cands) {
    // Candidates that cannot be run are skipped without trying them.
    if (!process::is_runnable(c)) continue;
    if (auto v = process::get_program_version(c)) {
      std::string t = text::trim(*v);
      log::info(kLog, "[环境检查] 在 {} 找到 Node.js: {}", c, t);
      return t;
    }
  }

  // ~/.bashrc is sourced only when sourcing ~/.zshrc fails. The answer counts only if its very
  // first character, before trimming, is 'v'.
  auto via_shell = process::run_bash_command(
      with_prelude("source ~/.zshrc 2>/dev/null || source ~/.bashrc 2>/dev/null; node --version 2>/dev/null"));
  if (via_shell && !via_shell->empty() && (*via_shell)[0] == 'v') {
    std::string t = text::trim(*via_shell);
    log::info(kLog, "[环境检查] 通过用户 shell 找到 Node.js: {}", t);
    return t;
  }
  return std::nullopt;
}

// Any failure of the CLI call, including a missing tool, reads as "not installed".
std::optional<std::string> detect_gateway_version() {
  auto r = gateway::run_gateway_cli({"--version"});
  if (!r) return std::nullopt;
  return text::trim(*r);
}

// Passing nullopt clears the sandbox.
void set_sandbox_for_tests(std::optional<ScriptSandbox> sb) {
  std::lock_guard lk(g_sandbox_mu);
  g_sandbox = std::move(sb);
}

// Only MARLUNE_TEST_SCRIPT_PATH decides whether a sandbox is set. The other two variables may be
// unset, which gives an empty sysroot (so the script writes under /etc) and an empty probe root.
bool apply_test_sandbox_from_env() {
  auto var = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  const std::string path = var("MARLUNE_TEST_SCRIPT_PATH");
  if (path.empty()) return false;
  set_sandbox_for_tests(ScriptSandbox{path, var("MARLUNE_TEST_SYSROOT"), var("MARLUNE_TEST_PROBE_ROOT")});
  return true;
}

// With sysroot "/tmp/sr", @ETC@ becomes '/tmp/sr/etc'; with no sandbox it becomes '/etc'.
// Substitution runs before with_prelude, so the PATH line is never scanned for placeholders.
std::string linux_node_script() {
  auto sb = sandbox();
  std::string s = kLinuxNodeScript;
  s = replace_all(s, "@ETC@", sh_quote((sb ? sb->sysroot : std::string()) + "/etc"));
  s = replace_all(s, "@DEB_KEY@", sh_quote(kDebKeyUrl));
  // The repository and key addresses are left unquoted because they land inside the single-quoted
  // root-step text, where added quotes would end that string.
  s = replace_all(s, "@DEB_REPO@", kDebRepo);
  s = replace_all(s, "@RPM_REPO@", kRpmRepo);
  s = replace_all(s, "@RPM_KEY@", kRpmKeyUrl);
  return with_prelude(s);
}
std::string unix_gateway_script() { return with_prelude(kUnixGatewayScript); }
std::string gateway_update_script() { return with_prelude(kUpdateScript); }
std::string gateway_uninstall_script() { return with_prelude(kUninstallScript); }
std::string one_step_gateway_script() { return with_prelude(kOneStepScript); }

// ---------------------------------------------------------------------------
// Environment check

command::Reply check_environment(const command::Args&) {
  log::info(kLog, "[环境检查] 开始检查系统环境...");
  const std::string os = get_platform_name();
  log::info(kLog, "[环境检查] 操作系统: {}", os);

  log::info(kLog, "[环境检查] 检查 Node.js...");
  auto node = detect_node_version();
  // False when Node.js is absent as well as when it is too old.
  const bool node_ok = node && node_version_ok(*node);
  log::info(kLog, "[环境检查] Node.js: installed={}, version={}, version_ok={}", node.has_value(), text::some_none(node),
            node_ok);

  log::info(kLog, "[环境检查] 检查 Brimhold...");
  auto gw = detect_gateway_version();
  log::info(kLog, "[环境检查] Brimhold: installed={}, version={}", gw.has_value(), text::some_none(gw));

  const std::string home = gateway::get_gateway_home();
  const bool dir_exists = fs::exists_stat(home);
  log::info(kLog, "[环境检查] 配置目录: {}, exists={}", home, dir_exists);

  // The config folder does not count toward readiness; only a Node.js of major 22 or more and a
  // reachable gateway CLI do.
  const bool ready = node.has_value() && node_ok && gw.has_value();
  log::info(kLog, "[环境检查] 环境就绪状态: ready={}", ready);

  // Ordered JSON keeps the keys in the order they are set here.
  json::Ordered o;
  o["node_installed"] = node.has_value();
  o["node_version"] = node ? json::Ordered(*node) : json::Ordered(nullptr);
  o["node_version_ok"] = node_ok;
  o["brimhold_installed"] = gw.has_value();
  o["brimhold_version"] = gw ? json::Ordered(*gw) : json::Ordered(nullptr);
  o["config_dir_exists"] = dir_exists;
  o["ready"] = ready;
  o["os"] = os;
  return command::answer_json(o);
}

// ---------------------------------------------------------------------------
// Installers

InstallResult install_nodejs_result() {
  log::info(kLog, "[安装Node.js] 开始安装 Node.js...");
  const std::string os = get_platform_name();
  log::info(kLog, "[安装Node.js] 检测到操作系统: {}", os);
  InstallResult res;
  if (os == "linux") {
    log::info(kLog, "[安装Node.js] 使用 Linux 安装方式...");
    // A failed script, including a refused elevation, reports its error text as the failure
    // detail.
    auto r = process::run_bash_command(linux_node_script());
    if (!r) {
      res = fail_result("Node.js 安装失败", r.error());
    } else {
      // The script ends with `node --version`, which an older Node.js also
      // passes; only a probe with the version rule tells that the install
      // actually produced a usable Node.js.
      auto found = detect_node_version();
      if (found && node_version_ok(*found)) {
        res = ok_result("Node.js 安装成功！" + *r);
      } else {
        res = fail_result("Node.js 安装失败",
                          "安装后未找到 22 或更高版本的 Node.js（检测到: " + found.value_or("无") + "）\n" + *r);
      }
    }
  } else if (os == "macos" || os == "windows") {
    // macOS and Windows both end in a failure that points to the manual download page; nothing is
    // installed on either.
    if (os == "macos")
      log::info(kLog, "[安装Node.js] 使用 macOS 安装方式 (Nvm)...");
    else
      log::info(kLog, "[安装Node.js] 使用 Windows 安装方式...");
    res = fail_result("Node.js 安装失败", "请手动安装 Node.js: " + std::string(kNodeDownloadSite));
  } else {
    log::error(kLog, "[安装Node.js] 不支持的操作系统: {}", os);
    res = fail_result("不支持的操作系统", "不支持的操作系统: " + os);
  }
  if (res.success)
    log::info(kLog, "[安装Node.js] ✓ 安装成功");
  else
    log::warn(kLog, "[安装Node.js] ✗ 安装失败: {}", res.message);
  return res;
}

InstallResult install_brimhold_result() {
  log::info(kLog, "[安装Brimhold] 开始安装 Brimhold...");
  const std::string os = get_platform_name();
  log::info(kLog, "[安装Brimhold] 检测到操作系统: {}", os);
  InstallResult res;
  // Every platform name other than windows, including unknown ones, takes the npm script route.
  if (os != "windows") {
    log::info(kLog, "[安装Brimhold] 使用 Unix 安装方式 (npm)...");
    auto r = process::run_bash_command(unix_gateway_script());
    res = r ? ok_result("Brimhold 安装成功！" + *r) : fail_result("Brimhold 安装失败", r.error());
  } else {
    log::info(kLog, "[安装Brimhold] 使用 Windows 安装方式...");
    // On Windows nothing is run; the reply only tells the user the npm command to run by hand.
    res = fail_result("Brimhold 安装失败", "请手动运行: npm install -g brimhold@latest");
  }
  if (res.success)
    log::info(kLog, "[安装Brimhold] ✓ 安装成功");
  else
    log::warn(kLog, "[安装Brimhold] ✗ 安装失败: {}", res.message);
  return res;
}

InstallResult init_brimhold_config_result() {
  log::info(kLog, "[初始化配置] 开始初始化 Brimhold 配置...");
  const std::string home = gateway::get_gateway_home();
  log::info(kLog, "[初始化配置] 配置目录: {}", home);
  log::info(kLog, "[初始化配置] 创建配置目录...");
  // The folder holds secrets: created private from the start.
  if (auto st = fs::create_dirs(home, 0700); !st) {
    log::error(kLog, "[初始化配置] ✗ 创建配置目录失败: {}", st.error());
    return fail_result("创建配置目录失败", st.error());
  }
  // Agents' sessions and the channels' credentials are as private as the
  // folder that holds them.
  for (const char* sub : {"agents/main/sessions", "agents/main/agent", "credentials"}) {
    log::info(kLog, "[初始化配置] 创建子目录: {}", sub);
    if (auto st = fs::create_dirs(home + "/" + sub, 0700); !st) {
      log::error(kLog, "[初始化配置] ✗ 创建目录失败: {} - {}", sub, st.error());
      return fail_result(std::string("创建目录失败: ") + sub, st.error());
    }
  }
  log::info(kLog, "[初始化配置] 设置目录权限为 700...");
  // chmod is applied whether the folder was just made or already existed. A failure here is only
  // logged and does not fail the step.
  if (fs::exists_stat(home)) {
    if (::chmod(home.c_str(), 0700) != 0)
      log::warn(kLog, "[初始化配置] 设置权限失败: {}", fs::os_error_text(errno));
    else
      log::info(kLog, "[初始化配置] ✓ 权限设置成功");
  }
  log::info(kLog, "[初始化配置] 执行: brimhold config set gateway.mode local");
  // Runs after the folders exist; its failure fails the whole step.
  auto r = gateway::run_gateway_cli({"config", "set", "gateway.mode", "local"});
  if (!r) {
    log::error(kLog, "[初始化配置] ✗ 配置初始化失败: {}", r.error());
    return fail_result("配置初始化失败", r.error());
  }
  log::info(kLog, "[初始化配置] ✓ 配置初始化成功");
  log::debug(kLog, "[初始化配置] 命令输出: {}", *r);
  return ok_result("配置初始化成功！");
}

InstallResult update_brimhold_result() {
  log::info(kLog, "[更新Brimhold] 开始更新 Brimhold...");
  const std::string os = get_platform_name();
  log::info(kLog, "[更新Brimhold] 尝试停止服务...");
  // The stop result is ignored, so the update goes ahead even when no gateway is running or the
  // stop fails.
  auto stopped = gateway::run_gateway_cli({"gateway", "stop"});
  (void)stopped;
  process::pause(std::chrono::milliseconds(500));
  InstallResult res;
  if (os != "windows") {
    log::info(kLog, "[更新Brimhold] 使用 Unix 更新方式 (npm)...");
    auto r = process::run_bash_command(gateway_update_script());
    res = r ? ok_result("Brimhold 已更新！" + *r) : fail_result("Brimhold 更新失败", r.error());
  } else {
    log::info(kLog, "[更新Brimhold] 使用 Windows 更新方式...");
    log::info(kLog, "[更新Brimhold] 执行 npm install -g brimhold@latest...");
    auto r = process::run_cmd_command("npm install -g brimhold@latest");
    if (!r) {
      log::warn(kLog, "[更新Brimhold] npm install 失败: {}", r.error());
      res = fail_result("Brimhold 更新失败", r.error());
    } else {
      log::info(kLog, "[更新Brimhold] npm 输出: {}", *r);
      // If the new version cannot be read back, a fixed fallback text stands in for it in the
      // message.
      res = ok_result("Brimhold 已更新到 " + detect_gateway_version().value_or("最新版本"));
    }
  }
  if (res.success)
    log::info(kLog, "[更新Brimhold] ✓ 更新成功");
  else
    log::warn(kLog, "[更新Brimhold] ✗ 更新失败: {}", res.message);
  return res;
}

InstallResult uninstall_brimhold_result() {
  log::info(kLog, "[卸载Brimhold] 开始卸载 Brimhold...");
  const std::string os = get_platform_name();
  log::info(kLog, "[卸载Brimhold] 检测到操作系统: {}", os);
  log::info(kLog, "[卸载Brimhold] 尝试停止服务...");
  auto stopped = gateway::run_gateway_cli({"gateway", "stop"});
  (void)stopped;
  process::pause(std::chrono::milliseconds(500));
  InstallResult res;
  if (os != "windows") {
    log::info(kLog, "[卸载Brimhold] 使用 Unix 卸载方式 (npm)...");
    auto r = process::run_bash_command(gateway_uninstall_script());
    // On Unix the script's own check that the command is gone decides the outcome.
    res = r ? ok_result("Brimhold 已成功卸载！" + *r) : fail_result("Brimhold 卸载失败", r.error());
  } else {
    log::info(kLog, "[卸载Brimhold] 使用 Windows 卸载方式...");
    log::info(kLog, "[卸载Brimhold] 执行 npm uninstall -g brimhold...");
    auto r = process::run_cmd_command("npm uninstall -g brimhold");
    if (!r) {
      log::warn(kLog, "[卸载Brimhold] npm uninstall 失败: {}", r.error());
      res = fail_result("Brimhold 卸载失败", r.error());
    } else {
      log::info(kLog, "[卸载Brimhold] npm 输出: {}", *r);
      process::pause(std::chrono::milliseconds(500));
      // On Windows success is judged by probing again after a pause: if a version is still
      // reported, the npm output is returned as the failure detail.
      res = detect_gateway_version()
                ? fail_result("卸载命令已执行，但 Brimhold 仍然存在，请尝试手动卸载", *r)
                : ok_result("Brimhold 已成功卸载！");
    }
  }
  if (res.success)
    log::info(kLog, "[卸载Brimhold] ✓ 卸载成功");
  else
    log::warn(kLog, "[卸载Brimhold] ✗ 卸载失败: {}", res.message);
  return res;
}

command::Reply install_nodejs(const command::Args&) { return answer(install_nodejs_result()); }
command::Reply install_brimhold(const command::Args&) { return answer(install_brimhold_result()); }
command::Reply init_brimhold_config(const command::Args&) { return answer(init_brimhold_config_result()); }
command::Reply update_brimhold(const command::Args&) { return answer(update_brimhold_result()); }
command::Reply uninstall_brimhold(const command::Args&) { return answer(uninstall_brimhold_result()); }

// installType is required. "brimhold" runs the one-step script through run_bash_command and
// returns its output; "nodejs" always fails with the download page; any other value is rejected.
command::Reply open_install_terminal(const command::Args& args) {
  auto kind = args.get<std::string>("installType");
  if (!kind) return std::move(kind).take_err();
  if (*kind == "brimhold") {
    log::info(kLog, "[安装Brimhold] Linux 静默安装模式...");
    auto r = process::run_bash_command(one_step_gateway_script());
    if (!r) {
      log::error(kLog, "[安装Brimhold] 安装失败: {}", r.error());
      return err("Brimhold 安装失败: " + r.error());
    }
    log::info(kLog, "[安装Brimhold] 安装成功: {}", *r);
    return command::answer_text("Brimhold 安装成功！" + *r);
  }
  if (*kind == "nodejs") return err(std::string("请手动安装 Node.js: ") + kNodeDownloadSite);
  return err("未知的安装类型: " + *kind);
}

// ---------------------------------------------------------------------------
// Update check

command::Reply check_brimhold_update(const command::Args&) {
  log::info(kLog, "[版本检查] 开始检查 Brimhold 更新...");
  auto current = detect_gateway_version();
  log::info(kLog, "[版本检查] 当前版本: {}", text::some_none(current));
  json::Ordered o;
  // When no current version is found, npm is not queried and all four keys are filled with the
  // not-installed answer.
  if (!current) {
    log::info(kLog, "[版本检查] Brimhold 未安装");
    o["update_available"] = false;
    o["current_version"] = nullptr;
    o["latest_version"] = nullptr;
    o["error"] = "Brimhold 未安装";
    return command::answer_json(o);
  }
  std::optional<std::string> latest;
  // npm's stderr is discarded, and output that is empty after trimming counts as no latest
  // version, the same as a failed command.
  auto r = process::run_bash_command(with_prelude("npm view brimhold version 2>/dev/null"));
  if (!r)
    log::warn(kLog, "[版本检查] 获取最新版本失败: {}", r.error());
  else if (auto t = text::trim(*r); !t.empty())
    latest = t;
  log::info(kLog, "[版本检查] 最新版本: {}", text::some_none(latest));
  o["current_version"] = *current;
  if (!latest) {
    o["update_available"] = false;
    o["latest_version"] = nullptr;
    o["error"] = "无法获取最新版本信息";
  } else {
    // The result of compare_versions(current, latest) is used as update_available unchanged.
    const bool newer = text::compare_versions(*current, *latest);
    log::info(kLog, "[版本检查] 是否有更新: {}", newer);
    o["update_available"] = newer;
    o["latest_version"] = *latest;
    o["error"] = nullptr;
  }
  // Keep the record's key order whatever the branch filled first.
  json::Ordered out;
  // Each branch above sets all four keys, so indexing o here never adds a key that was not already
  // filled.
  for (const char* k : {"update_available", "current_version", "latest_version", "error"}) out[k] = o[k];
  return command::answer_json(out);
}

}  // namespace marlune::installer
