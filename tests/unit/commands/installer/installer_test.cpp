#include "commands/installer/installer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/service_sandbox.hpp"

namespace marlune::installer {
namespace {

using marlune::testing::any_starts_with;
using marlune::testing::read_all;
using marlune::testing::Sandbox;
using nlohmann::ordered_json;

ordered_json call(command::Reply (*fn)(const command::Args&), const char* name, nlohmann::json args = nlohmann::json::object()) {
  auto r = fn(command::Args(name, std::move(args)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? ordered_json::parse(*r) : ordered_json();
}

TEST(NodeVersionRule, MajorAboveTwentyOne) {
  struct Case {
    const char* version;
    bool ok;
  } cases[] = {
      {"v22.12.0", true}, {"v22", true},       {"v23.1.0", true},   {"vv22.0.0", true}, {"+22.1", true},
      {"22.0.0", true},   {"v21.7.3", false},  {"18.0.0", false},   {"node-22", false}, {"", false},
      {"v", false},       {"v-22.0", false},   {"v 22.0", false},   {"v4294967318.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(node_version_ok(c.version), c.ok) << c.version;
}

TEST(ScriptSandbox, AutomationRunsTakeItFromTheEnvironment) {
  struct Case {
    const char* path;
    const char* sysroot;
    bool applied;
    const char* script_start;
  } cases[] = {
      {nullptr, "/s", false, "\nETC='/etc'"},
      {"", "/s", false, "\nETC='/etc'"},
      {"/fake:/sys", "/s", true, "export PATH='/fake:/sys'\n\nETC='/s/etc'"},
      {"/it's", nullptr, true, "export PATH='/it'\\''s'\n\nETC='/etc'"},
  };
  for (const auto& c : cases) {
    set_sandbox_for_tests(std::nullopt);
    for (auto [name, value] : {std::pair{"MARLUNE_TEST_SCRIPT_PATH", c.path}, std::pair{"MARLUNE_TEST_SYSROOT", c.sysroot}}) {
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
    EXPECT_EQ(apply_test_sandbox_from_env(), c.applied) << (c.path ? c.path : "unset");
    EXPECT_EQ(linux_node_script().rfind(c.script_start, 0), 0u) << linux_node_script().substr(0, 60);
  }
  ::unsetenv("MARLUNE_TEST_SCRIPT_PATH");
  ::unsetenv("MARLUNE_TEST_SYSROOT");
  set_sandbox_for_tests(std::nullopt);
}

// ---------------------------------------------------------------------------
// The Linux Node.js script, run for real under bash against fake tools.

struct NodeScenario {
  const char* name;
  const char* uid;
  // Tools that answer (name -> bash body). Tools listed in `forbidden` are
  // present but fail loudly when called; anything else is simply absent,
  // since the real ones are off the sandbox's PATH.
  std::vector<std::pair<std::string, std::string>> tools;
  std::vector<std::string> forbidden;
  bool success;
  const char* message;
  const char* error_part;                 // substring of `error` on failure
  std::vector<std::string> expect_calls;  // these call prefixes, in order
};

const char* kCurlWritesKey = R"(while [ $# -gt 0 ]; do if [ "$1" = "-o" ]; then echo "KEY" > "$2"; fi; shift; done)";
const char* kPassThrough = R"(if [ "$1" = "-n" ]; then shift; fi; exec "$@")";
const char* kNode22 = "echo v22.12.0";

TEST(InstallNodejs, RunsTheSignedRepositorySetUpOfTheFirstPackageManager) {
  const std::vector<NodeScenario> scenarios = {
      {"apt before dnf, yum and pacman",
       "1000",
       {{"curl", kCurlWritesKey}, {"pkexec", "exec \"$@\""}, {"apt-get", ""}, {"node", kNode22}},
       {"dnf", "yum", "pacman", "sudo"},
       true,
       "Node.js 安装成功！检测到 apt，使用 NodeSource 仓库...\nv22.12.0",
       "",
       {"curl -fsSL", "pkexec ", "apt-get update", "apt-get install -y nodejs", "node --version"}},
      {"no package manager",
       "1000",
       {},
       {"curl", "sudo", "pkexec", "node"},
       false,
       "Node.js 安装失败",
       "Command failed with exit code: Some(1)",
       {}},
      {"pkexec refused",
       "1000",
       {{"curl", kCurlWritesKey}, {"pkexec", "exit 126"}},
       {"apt-get", "sudo", "node"},
       false,
       "Node.js 安装失败",
       "获取管理员权限失败",
       {"curl -fsSL", "pkexec "}},
      {"sudo wants a password and there is no pkexec",
       "1000",
       {{"curl", kCurlWritesKey}, {"sudo", "exit 1"}},
       {"apt-get", "node"},
       false,
       "Node.js 安装失败",
       "sudo 需要密码",
       {"curl -fsSL", "sudo -n true"}},
      {"no elevation tool at all",
       "1000",
       {{"curl", kCurlWritesKey}},
       {"apt-get", "node"},
       false,
       "Node.js 安装失败",
       "未找到 pkexec 或 sudo",
       {"curl -fsSL"}},
      {"dnf through sudo -n",
       "1000",
       {{"sudo", kPassThrough}, {"dnf", ""}, {"node", kNode22}},
       {"curl", "yum", "pacman"},
       true,
       "Node.js 安装成功！检测到 dnf，使用 NodeSource 仓库...\nv22.12.0",
       "",
       {"sudo -n true", "sudo -n ", "dnf install -y nodejs", "node --version"}},
      {"root needs no elevation",
       "0",
       {{"curl", kCurlWritesKey}, {"apt-get", ""}, {"node", kNode22}},
       {"pkexec", "sudo"},
       true,
       "Node.js 安装成功！检测到 apt，使用 NodeSource 仓库...\nv22.12.0",
       "",
       {"curl -fsSL", "apt-get update", "apt-get install -y nodejs"}},
      {"pacman from the distribution",
       "1000",
       {{"pkexec", "exec \"$@\""}, {"pacman", ""}, {"node", kNode22}},
       {"curl", "sudo"},
       true,
       "Node.js 安装成功！检测到 pacman...\nv22.12.0",
       "",
       {"pkexec pacman -S nodejs npm --noconfirm", "pacman -S nodejs npm --noconfirm"}},
      {"failed install leaves an old Node.js: not a success",
       "1000",
       {{"curl", kCurlWritesKey}, {"pkexec", "exec \"$@\""}, {"apt-get", "exit 100"}, {"node", "echo v18.19.0"}},
       {"sudo"},
       false,
       "Node.js 安装失败",
       "v18.19.0",
       {"apt-get update"}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Sandbox box;
    box.fake("id", std::string("echo ") + sc.uid);
    for (const auto& [name, body] : sc.tools) box.fake(name, body);
    for (const auto& name : sc.forbidden) box.forbid(name);

    auto res = call(&install_nodejs, "install_nodejs");
    EXPECT_EQ(res["success"], sc.success);
    EXPECT_EQ(res["message"], sc.message);
    if (sc.success) {
      EXPECT_TRUE(res["error"].is_null());
    } else {
      ASSERT_TRUE(res["error"].is_string());
      EXPECT_NE(res["error"].get<std::string>().find(sc.error_part), std::string::npos) << res["error"];
    }
    auto calls = box.calls();
    for (const auto& name : sc.forbidden) EXPECT_FALSE(any_starts_with(calls, name + " ")) << name;
    size_t at = 0;
    for (const auto& want : sc.expect_calls) {
      while (at < calls.size() && calls[at].rfind(want, 0) != 0) ++at;
      EXPECT_LT(at, calls.size()) << "missing call, in order: " << want;
    }
    std::vector<std::string> keys;
    for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "message", "error"}));
  }
}

TEST(InstallNodejs, AptSourceIsPinnedToTheDownloadedKeyring) {
  Sandbox box;
  box.fake("id", "echo 1000");
  box.fake("curl", kCurlWritesKey);
  box.fake("pkexec", "exec \"$@\"");
  box.fake("apt-get", "");
  box.fake("node", kNode22);
  auto res = call(&install_nodejs, "install_nodejs");
  ASSERT_EQ(res["success"], true);
  const std::string etc = box.sysroot + "/etc/apt";
  EXPECT_EQ(read_all(etc + "/keyrings/nodesource.asc"), "KEY\n");
  EXPECT_EQ(read_all(etc + "/sources.list.d/nodesource.list"),
            "deb [signed-by=" + etc + "/keyrings/nodesource.asc] https://deb.nodesource.com/node_22.x nodistro main\n");
  // The key comes over HTTPS only, and nothing fetched is run: the script
  // holds no pipe at all, so no download can be fed into a shell.
  auto calls = box.calls();
  ASSERT_TRUE(any_starts_with(calls, "curl -fsSL --proto =https"));
  const std::string script = linux_node_script();
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '|') continue;
    const bool doubled = (i + 1 < script.size() && script[i + 1] == '|') || (i > 0 && script[i - 1] == '|');
    EXPECT_TRUE(doubled) << "pipe at " << i << ": " << script.substr(i > 30 ? i - 30 : 0, 60);
  }
}

TEST(InstallNodejs, RpmRepositoryChecksSignatures) {
  Sandbox box;
  box.fake("id", "echo 1000");
  box.fake("pkexec", "exec \"$@\"");
  box.fake("yum", "");
  box.fake("node", kNode22);
  auto res = call(&install_nodejs, "install_nodejs");
  ASSERT_EQ(res["success"], true);
  const std::string repo = read_all(box.sysroot + "/etc/yum.repos.d/nodesource-nodejs.repo");
  EXPECT_NE(repo.find("gpgcheck=1\n"), std::string::npos);
  EXPECT_NE(repo.find("baseurl=https://rpm.nodesource.com/pub_22.x/nodistro/nodejs/$basearch\n"), std::string::npos);
  EXPECT_NE(repo.find("gpgkey=https://"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The gateway's npm package.

struct NpmCase {
  const char* name;
  command::Reply (*command)(const command::Args&);
  const char* command_name;
  bool with_node;
  bool with_cli;
  const char* npm_body;
  bool success;
  const char* message;
  const char* error_part;
};

TEST(GatewayPackage, InstallUpdateAndUninstallReportWhatNpmDid) {
  const NpmCase cases[] = {
      {"install without Node.js", &install_brimhold, "install_brimhold", false, false, "", false, "Brimhold 安装失败",
       "Command failed with exit code: Some(1)"},
      {"install fails in npm while an old tool answers", &install_brimhold, "install_brimhold", true, true,
       "echo 'npm ERR! code EACCES' >&2; exit 243", false, "Brimhold 安装失败", "npm ERR! code EACCES"},
      {"install succeeds", &install_brimhold, "install_brimhold", true, true, "echo added 1 package", true,
       "Brimhold 安装成功！使用 npm 安装 Brimhold...\nadded 1 package\n2026.1.30", ""},
      {"update fails in npm while an old tool answers", &update_brimhold, "update_brimhold", true, true,
       "echo 'npm ERR! network' >&2; exit 1", false, "Brimhold 更新失败", "npm ERR! network"},
      {"update succeeds", &update_brimhold, "update_brimhold", true, true, "echo changed 1 package", true,
       "Brimhold 已更新！更新 Brimhold...\nchanged 1 package\n2026.1.30", ""},
      {"uninstall while the tool stays on the search path", &uninstall_brimhold, "uninstall_brimhold", true, true,
       "echo removed 1 package", false, "Brimhold 卸载失败", "Command failed with exit code: Some(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.with_node) box.fake("node", kNode22);
    if (c.with_cli) {
      box.install_cli();
      // The script finds the tool through its own PATH.
      std::error_code ec;
      std::filesystem::create_symlink(box.root + "/usr/local/bin/brimhold", box.fakebin + "/brimhold", ec);
    }
    box.fake("npm", c.npm_body);
    for (const char* f : {"sudo", "pkexec", "curl"}) box.forbid(f);

    auto res = call(c.command, c.command_name);
    EXPECT_EQ(res["success"], c.success);
    EXPECT_EQ(res["message"], c.message);
    if (!c.success) {
      ASSERT_TRUE(res["error"].is_string());
      EXPECT_NE(res["error"].get<std::string>().find(c.error_part), std::string::npos) << res["error"];
    }
    EXPECT_FALSE(any_starts_with(box.calls(), "sudo"));
  }
}

TEST(GatewayPackage, UpdateAsksTheGatewayToStopAndPausesFirst) {
  Sandbox box;
  box.install_cli();
  box.fake("npm", "exit 0");
  box.fake("brimhold", "echo 2026.2.0");
  auto res = call(&update_brimhold, "update_brimhold");
  EXPECT_EQ(res["success"], true);
  auto records = box.cli_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(nlohmann::json::parse(records.front())["args"], nlohmann::json({"gateway", "stop"}));
  auto pauses = box.recorded_pauses();
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0], std::chrono::milliseconds(500));
}

TEST(GatewayUpdateCheck, ComparesInstalledAndRegistryVersions) {
  struct Case {
    const char* name;
    bool with_cli;
    const char* installed;
    const char* npm_body;  // nullptr: no npm at all
    bool available;
    const char* latest;  // nullptr: null
    const char* error;   // nullptr: null
    bool npm_called;
  } cases[] = {
      {"not installed", false, "", "echo 9.9.9", false, nullptr, "Brimhold 未安装", false},
      {"registry older", true, "1.2.10", "echo 1.2.9", false, "1.2.9", nullptr, true},
      {"equal", true, "1.2.10", "echo 1.2.10", false, "1.2.10", nullptr, true},
      {"registry newer", true, "1.2.10", "echo ' 1.3.0 '", true, "1.3.0", nullptr, true},
      {"registry silent", true, "1.2.10", "exit 0", false, nullptr, "无法获取最新版本信息", true},
      {"npm missing", true, "1.2.10", nullptr, false, nullptr, "无法获取最新版本信息", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.with_cli) box.install_cli(std::string("{\"version\":\"") + c.installed + "\"}");
    if (c.npm_body) box.fake("npm", c.npm_body);
    auto res = call(&check_brimhold_update, "check_brimhold_update");
    ASSERT_EQ(res.size(), 4u);
    EXPECT_EQ(res.begin().key(), "update_available");
    EXPECT_EQ(res["update_available"], c.available);
    if (c.with_cli)
      EXPECT_EQ(res["current_version"], c.installed);
    else
      EXPECT_TRUE(res["current_version"].is_null());
    EXPECT_EQ(res["latest_version"], c.latest ? ordered_json(c.latest) : ordered_json(nullptr));
    EXPECT_EQ(res["error"], c.error ? ordered_json(c.error) : ordered_json(nullptr));
    EXPECT_EQ(any_starts_with(box.calls(), "npm view brimhold version"), c.npm_called);
  }
}

// ---------------------------------------------------------------------------
// Environment check and first configuration.

TEST(CheckEnvironment, ReportsNodeGatewayAndFolder) {
  struct Case {
    const char* name;
    const char* node_body;  // nullptr: no node
    bool with_cli;
    bool make_folder;
    bool node_installed, node_ok, gw_installed, dir_exists, ready;
  } cases[] = {
      {"bare machine", nullptr, false, false, false, false, false, false, false},
      {"old Node.js", "echo v21.7.3", true, true, true, false, true, true, false},
      {"ready without the folder", "echo v22.12.0", true, false, true, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.node_body) box.fake("node", c.node_body);
    if (c.with_cli) box.install_cli();
    if (c.make_folder) std::filesystem::create_directories(box.gateway_home());
    auto res = call(&check_environment, "check_environment");
    std::vector<std::string> keys;
    for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"node_installed", "node_version", "node_version_ok", "brimhold_installed",
                                              "brimhold_version", "config_dir_exists", "ready", "os"}));
    EXPECT_EQ(res["node_installed"], c.node_installed);
    EXPECT_EQ(res["node_version_ok"], c.node_ok);
    EXPECT_EQ(res["brimhold_installed"], c.gw_installed);
    EXPECT_EQ(res["config_dir_exists"], c.dir_exists);
    EXPECT_EQ(res["ready"], c.ready);
    EXPECT_EQ(res["os"], "linux");
    if (c.gw_installed) {
      EXPECT_EQ(res["brimhold_version"], "2026.1.30");
    }
  }
}

TEST(CheckEnvironment, FindsNodeUnderNvmWhenNotOnThePath) {
  Sandbox box;
  marlune::testing::write_all(box.home + "/.nvm/versions/node/v22.12.0/bin/node", "#!/bin/bash\necho v22.12.0\n", true);
  auto res = call(&check_environment, "check_environment");
  EXPECT_EQ(res["node_version"], "v22.12.0");
  EXPECT_EQ(res["node_version_ok"], true);
}

TEST(InitConfig, CreatesPrivateFolderAndSetsLocalMode) {
  Sandbox box;
  box.install_cli();
  const mode_t old_mask = ::umask(022);
  for (int run = 0; run < 2; ++run) {
    auto res = call(&init_brimhold_config, "init_brimhold_config");
    EXPECT_EQ(res, ordered_json::parse(R"({"success":true,"message":"配置初始化成功！","error":null})"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(box.gateway_home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* sub : {"agents/main/sessions", "agents/main/agent", "credentials"})
    EXPECT_TRUE(std::filesystem::is_directory(box.gateway_home() + "/" + sub)) << sub;
  // Every folder made below it is private too, whatever the umask.
  for (const char* sub : {"agents", "agents/main", "agents/main/sessions", "agents/main/agent", "credentials"}) {
    ASSERT_EQ(::stat((box.gateway_home() + "/" + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  ::umask(old_mask);
  auto records = box.cli_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(records[1])["args"], nlohmann::json({"config", "set", "gateway.mode", "local"}));
}

TEST(InitConfig, FailsWhenTheFolderPathIsAFile) {
  Sandbox box;
  box.install_cli();
  marlune::testing::write_all(box.gateway_home(), "not a folder");
  auto res = call(&init_brimhold_config, "init_brimhold_config");
  EXPECT_EQ(res["success"], false);
  EXPECT_EQ(res["message"], "创建配置目录失败");
  EXPECT_TRUE(res["error"].is_string());
  EXPECT_TRUE(box.cli_records().empty());
}

TEST(OpenInstallTerminal, OnlyExactTypesRunAnything) {
  struct Case {
    const char* type;
    const char* error_prefix;
  } cases[] = {
      {"nodejs", "请手动安装 Node.js: https://"},
      {"Brimhold", "未知的安装类型: Brimhold"},
      {"node", "未知的安装类型: node"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.forbid("npm");
    auto r = open_install_terminal(command::Args("open_install_terminal", {{"installType", c.type}}));
    ASSERT_FALSE(r.ok()) << c.type;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    EXPECT_TRUE(box.calls().empty()) << c.type;
  }
}

TEST(OpenInstallTerminal, OneStepScriptStopsAtTheFirstFailure) {
  Sandbox box;
  box.fake("npm", "echo 'npm ERR! 404' >&2; exit 1");
  box.forbid("brimhold");
  auto r = open_install_terminal(command::Args("open_install_terminal", {{"installType", "brimhold"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Brimhold 安装失败: npm ERR! 404");
  EXPECT_FALSE(any_starts_with(box.calls(), "brimhold"));
}

TEST(OpenInstallTerminal, OneStepScriptMakesPrivateFolders) {
  Sandbox box;
  box.fake("npm", "echo added 1 package");
  box.fake("brimhold", "echo 2026.2.0");
  const mode_t old_mask = ::umask(022);
  auto r = open_install_terminal(command::Args("open_install_terminal", {{"installType", "brimhold"}}));
  ::umask(old_mask);
  ASSERT_TRUE(r.ok()) << r.error();
  for (const char* sub : {"", "/agents", "/agents/main", "/agents/main/sessions", "/agents/main/agent", "/credentials"}) {
    struct stat st {};
    ASSERT_EQ(::stat((box.gateway_home() + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
}

}  // namespace
}  // namespace marlune::installer
