/*
 * Tests how the gateway command-line tool is found and run. find_gateway_cli tries fixed folders
 * under root_, then folders under home_, then the inherited PATH, then the PATH the user's shell
 * start-up file builds. run_gateway_cli runs the tool it finds and turns the two output streams
 * into either a success value or an error text. Each test installs a fake tool that answers
 * according to the BRIMHOLD_FAKE_SCENARIO JSON. Once record_calls has run, the fake tool also
 * appends each call as one JSON line to calls.jsonl under base_.
 */
#include "gateway/cli.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/process.hpp"
#include "unit/core/runner_env.hpp"
#include "support/ports.hpp"
#include "support/processes.hpp"

namespace marlune::gateway {
namespace {

using marlune::testing::free_port;
using marlune::testing::read_text;
using marlune::testing::write_text;
using process::build_extended_path;
using process::home_dir;
namespace stdfs = std::filesystem;

// Extends the RunnerEnv fixture, which supplies base_, home_ and root_, with the candidate path
// most tests use and a reader for the fake tool's call log.
class GatewayCliTest : public marlune::testing::RunnerEnv {
 protected:
  // A home-relative candidate: with nothing present at an earlier candidate, the search returns
  // this path.
  std::string volta_tool() const { return home_ + "/.volta/bin/brimhold"; }

  // The calls the stand-in recorded, one JSON object per call.
  std::vector<nlohmann::json> recorded_calls() const {
    std::vector<nlohmann::json> calls;
    std::istringstream in(read_text(base_ + "/calls.jsonl"));
    // Blank lines are skipped, so the newline after the last record adds no entry; a line that is
    // not JSON makes parse throw and fails the test.
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
    }
    return calls;
  }
  // The last argument 1 overwrites any earlier value, so every later run in the same test appends
  // to this one file.
  void record_calls() { ::setenv("BRIMHOLD_FAKE_RECORD", (base_ + "/calls.jsonl").c_str(), 1); }
};

// One row of the output table: response becomes the value of "doctor" in the scenario, ok says
// whether the run should succeed, and expected is the success value or the error text.
struct ToolOutputCase {
  const char* name;
  const char* response;  // the stand-in's answer to "doctor"
  bool ok;
  std::string expected;
};

// Success returns stdout exactly as written, blanks included. A non-zero exit or a signal trims
// each stream, drops blank ones and joins the rest with one newline. Unicode blanks such as U+3000
// count as blanks too.
TEST_F(GatewayCliTest, GatewayToolOutputIsComposedFromBothStreams) {
  const ToolOutputCase cases[] = {
      {"exit 0, no output", R"({"exit":0})", true, ""},
      {"success keeps white space", R"({"stdout":"  hello\n\n","exit":0})", true, "  hello\n\n"},
      {"failure, stdout only", R"({"stdout":"a\n","exit":1})", false, "a"},
      {"failure, stderr only", R"({"stderr":"word\n","exit":1})", false, "word"},
      {"failure, both streams", R"({"stdout":"out","stderr":"err","exit":2})", false, "out\nerr"},
      {"failure, both blank", R"({"stdout":" \n","stderr":"\t","exit":1})", false, ""},
      {"killed by a signal", R"({"stdout":"x","stderr":"y","signal":9})", false, "x\ny"},
      {"invalid UTF-8 is replaced", R"({"stdout_hex":"61ff62c3","exit":0})", true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"Unicode blanks are trimmed", R"({"stdout":"\u3000a\u00a0\n","stderr":"\u2003","exit":1})", false, "a"},
  };
  install_fake_tool(volta_tool());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the first row the scenario becomes {"responses":{"doctor":{"exit":0}}}.
    const std::string scenario = std::string(R"({"responses":{"doctor":)") + c.response + "}}";
    ::setenv("BRIMHOLD_FAKE_SCENARIO", scenario.c_str(), 1);
    auto r = run_gateway_cli({"doctor"});
    // The message prints whichever side exists, so a wrong outcome shows the text that came back.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expected);
  }
}


// Each row builds the file tree from nothing and expects the first candidate in the search order.
// The rows show that /usr/local/bin comes before /opt/homebrew/bin and /usr/bin, and that fixed
// folders come before home folders. Among nvm folders, the fixed version list comes first and the
// trimmed default alias after it.
TEST_F(GatewayCliTest, FindsTheToolInCandidateOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // relative to "R:" root or "H:" home
    const char* alias;                 // content of ~/.nvm/alias/default, or null
    std::string expected;              // same prefixes; empty: not found
  };
  const Case cases[] = {
      {"volta only", {"H:/.volta/bin/brimhold"}, nullptr, "H:/.volta/bin/brimhold"},
      {"fixed folder before home folders",
       {"H:/.volta/bin/brimhold", "R:/usr/bin/brimhold", "R:/usr/local/bin/brimhold"},
       nullptr,
       "R:/usr/local/bin/brimhold"},
      {"homebrew before /usr/bin", {"R:/usr/bin/brimhold", "R:/opt/homebrew/bin/brimhold"}, nullptr,
       "R:/opt/homebrew/bin/brimhold"},
      {"npm-global before nvm", {"H:/.nvm/versions/node/v22.0.0/bin/brimhold", "H:/.npm-global/bin/brimhold"},
       nullptr, "H:/.npm-global/bin/brimhold"},
      {"nvm fixed versions in their order",
       {"H:/.nvm/versions/node/v23.0.0/bin/brimhold", "H:/.nvm/versions/node/v22.11.0/bin/brimhold"}, nullptr,
       "H:/.nvm/versions/node/v22.11.0/bin/brimhold"},
      {"nvm alias after the fixed versions",
       {"H:/.nvm/versions/node/v22/bin/brimhold", "H:/.nvm/versions/node/v23.0.0/bin/brimhold"}, "22\n",
       "H:/.nvm/versions/node/v23.0.0/bin/brimhold"},
      {"nvm alias, trimmed", {"H:/.nvm/versions/node/v22/bin/brimhold", "H:/.fnm/aliases/default/bin/brimhold"},
       " 22\n", "H:/.nvm/versions/node/v22/bin/brimhold"},
      {"blank alias adds nothing", {"H:/.nvm/versions/node/v/bin/brimhold"}, " \n", ""},
      {"yarn global last", {"H:/.config/yarn/global/node_modules/.bin/brimhold"}, nullptr,
       "H:/.config/yarn/global/node_modules/.bin/brimhold"},
      {"mise before yarn", {"H:/.yarn/bin/brimhold", "H:/.local/share/mise/shims/brimhold"}, nullptr,
       "H:/.local/share/mise/shims/brimhold"},
      {"nothing anywhere", {}, nullptr, ""},
  };
  // The first character picks the tree and substr(2) drops the prefix, so "H:/.volta/bin/brimhold"
  // becomes home_ + "/.volta/bin/brimhold".
  auto expand = [&](const std::string& p) { return (p[0] == 'R' ? root_ : home_) + p.substr(2); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are wiped so that a file from an earlier row cannot win a later one; home_ is
    // recreated empty so every row still has a home folder.
    stdfs::remove_all(home_);
    stdfs::remove_all(root_);
    stdfs::create_directories(home_);
    // Every present path becomes an executable script, because only runnable files count as the
    // tool.
    for (const auto& p : c.present) write_text(expand(p), "#!/bin/sh\n", 0755);
    if (c.alias) write_text(home_ + "/.nvm/alias/default", c.alias);
    auto found = find_gateway_cli();
    if (c.expected.empty()) {
      // gtest streams the message only on failure, so *found is read only when a value exists.
      EXPECT_FALSE(found.has_value()) << *found;
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, expand(c.expected));
    }
  }
}

// Used only when no candidate folder holds the tool.
TEST_F(GatewayCliTest, FallsBackToWhichThenTheUserShell) {
  // Only on the inherited PATH: the bare name, and the run finds it through
  // the extended PATH, whose last entry is the inherited one.
  const std::string on_path = base_ + "/pathbin";
  install_fake_tool(on_path + "/brimhold");
  ::setenv("PATH", (on_path + ":/usr/bin:/bin").c_str(), 1);
  // A tool found through the inherited PATH is reported by its bare name, not by on_path's full
  // path.
  EXPECT_EQ(find_gateway_cli(), std::optional<std::string>("brimhold"));
  auto version = run_gateway_cli({"--version"});
  ASSERT_TRUE(version.ok()) << version.error();
  // The fake tool answers --version with this text.
  EXPECT_EQ(*version, "2026.1.30\n");

  // Only reachable after the user's shell start-up file extends PATH.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const std::string hidden = base_ + "/hidden";
  install_fake_tool(hidden + "/brimhold");
  // The start-up file prepends hidden to PATH; a tool found this way is reported by its full path.
  write_text(home_ + "/.bashrc", "export PATH=\"" + hidden + ":$PATH\"\n");
  EXPECT_EQ(find_gateway_cli(), std::optional<std::string>(hidden + "/brimhold"));
}

TEST_F(GatewayCliTest, FailureTextsWhenTheToolIsMissingOrCannotStart) {
  // With nothing installed, the run fails with the fixed install hint rather than starting
  // anything.
  auto missing = run_gateway_cli({"gateway", "stop"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "找不到 brimhold 命令，请确保已通过 npm install -g brimhold 安装");

  // A folder at a candidate path is no tool.
  stdfs::create_directories(root_ + "/usr/local/bin/brimhold");
  // A folder at the /usr/local/bin candidate is passed over, so the same not-found text comes
  // back.
  auto folder = run_gateway_cli({"--version"});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "找不到 brimhold 命令，请确保已通过 npm install -g brimhold 安装");
}

// An entry at a fixed place that cannot be run is not the tool: the search
// goes on, here to the working tool on the search path, and every caller
// sees the same answer.
TEST_F(GatewayCliTest, OnlyAPlaceTheToolCanRunFromCounts) {
  // Kinds of entries placed at volta_tool(); every kind except GoodLink must be rejected.
  enum class Kind { LinkLoop, DanglingLink, Folder, NotExecutable, UnsearchableFolder, GoodLink };
  struct Case {
    const char* name;
    Kind kind;
    bool found_there;
  };
  const Case cases[] = {
      {"link loop", Kind::LinkLoop, false},
      {"dangling link", Kind::DanglingLink, false},
      {"folder", Kind::Folder, false},
      {"file that may not be executed", Kind::NotExecutable, false},
      {"in a folder that may not be searched", Kind::UnsearchableFolder, false},
      {"link to the tool", Kind::GoodLink, true},
  };
  // A copy on the search path, not a link into the source tree: the
  // unprivileged row must reach it even when the tree lies in a folder only
  // root may enter (a clone under a 0700 temporary folder).
  const std::string on_path = base_ + "/pathbin";
  stdfs::create_directories(on_path);
  stdfs::copy_file(testing::fake_brimhold_path(), on_path + "/brimhold");
  // Mode 0755 lets any user, including the unprivileged check, run the copy.
  stdfs::permissions(on_path + "/brimhold", stdfs::perms::owner_all | stdfs::perms::group_read |
                                                stdfs::perms::group_exec | stdfs::perms::others_read |
                                                stdfs::perms::others_exec);
  ::setenv("PATH", (on_path + ":/usr/bin:/bin").c_str(), 1);
  // Open enough for an unprivileged child to reach the fixtures.
  for (const std::string& dir : {base_, home_, on_path}) stdfs::permissions(dir, stdfs::perms::all);
  const std::string bin = home_ + "/.volta/bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row may have left bin unsearchable, so it is opened first to let remove_all descend into
    // it.
    if (stdfs::exists(bin)) stdfs::permissions(bin, stdfs::perms::all);
    stdfs::remove_all(home_ + "/.volta");
    stdfs::create_directories(bin);
    stdfs::permissions(home_ + "/.volta", stdfs::perms::all);
    stdfs::permissions(bin, stdfs::perms::all);
    switch (c.kind) {
      // The link points at its own name in the same folder, so resolving it loops.
      case Kind::LinkLoop: stdfs::create_symlink("brimhold", volta_tool()); break;
      case Kind::DanglingLink: stdfs::create_symlink(base_ + "/nothing", volta_tool()); break;
      case Kind::Folder: stdfs::create_directories(volta_tool()); break;
      case Kind::NotExecutable: write_text(volta_tool(), "#!/bin/sh\necho 1\n", 0644); break;
      case Kind::UnsearchableFolder:
        install_fake_tool(volta_tool());
        // Replace leaves read bits only, so bin can be listed but not searched and the tool inside
        // cannot be reached by its path. The search check matters only without privileges, which
        // is why this row runs unprivileged.
        stdfs::permissions(bin, stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read,
                           stdfs::perm_options::replace);
        break;
      case Kind::GoodLink: install_fake_tool(volta_tool()); break;
    }
    // A rejected entry means the search falls through to the PATH copy, which is reported as
    // "brimhold".
    const std::optional<std::string> expected = c.found_there ? volta_tool() : std::string("brimhold");
    const bool unprivileged = c.kind == Kind::UnsearchableFolder;
    // find_gateway_cli and process::is_runnable must agree on whether the volta entry counts.
    auto found = [&] { return find_gateway_cli() == expected && process::is_runnable(volta_tool()) == c.found_there; };
    if (unprivileged) {
      // The UnsearchableFolder row is checked only through holds_without_privileges; continue
      // skips the --version run for it.
      EXPECT_TRUE(testing::holds_without_privileges(found));
      continue;
    }
    EXPECT_TRUE(found());
    // Whether or not the volta entry counted, the run must reach a working tool.
    auto version = run_gateway_cli({"--version"});
    ASSERT_TRUE(version.ok()) << version.error();
    EXPECT_EQ(*version, "2026.1.30\n");
  }
  stdfs::permissions(bin, stdfs::perms::all);
}

// The inherited BRIMHOLD_GATEWAY_TOKEN is never passed on. The tool's token is
// MARLUNE_GATEWAY_TOKEN when that is non-empty, and mrln-hub-passkey-07 when it is unset or empty.
TEST_F(GatewayCliTest, ToolGetsTokenPathAndArgumentsVerbatim) {
  install_fake_tool(volta_tool());
  record_calls();
  ::setenv("BRIMHOLD_GATEWAY_TOKEN", "inherited-must-not-leak", 1);
  // The last argument holds quotes, $(...), backticks and a glob. It must arrive as one unchanged
  // argument and no shell may expand it, which the missing base_/x at the end confirms.
  const std::vector<std::string> args = {"message", "send", "--message", "回复 \"OK\"; $(touch x) `id` *"};
  ASSERT_TRUE(run_gateway_cli(args).ok());
  ::setenv("MARLUNE_GATEWAY_TOKEN", "from-the-setting", 1);
  ASSERT_TRUE(run_gateway_cli({"--version"}).ok());
  ::setenv("MARLUNE_GATEWAY_TOKEN", "", 1);
  ASSERT_TRUE(run_gateway_cli({"--version"}).ok());

  const auto calls = recorded_calls();
  // One record per run, in call order.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["args"], nlohmann::json(args));
  EXPECT_EQ(calls[0]["token"], "mrln-hub-passkey-07");
  // The tool is started with the extended PATH, not the inherited one.
  EXPECT_EQ(calls[0]["path"], build_extended_path());
  EXPECT_EQ(calls[1]["token"], "from-the-setting");
  EXPECT_EQ(calls[2]["token"], "mrln-hub-passkey-07");
  EXPECT_FALSE(stdfs::exists(base_ + "/x"));
}

TEST_F(GatewayCliTest, StandInKeepsInstalledPlugins) {
  install_fake_tool(volta_tool());
  ::setenv("BRIMHOLD_FAKE_SCENARIO", R"({"plugins":["telegram 1.2.0"]})", 1);
  auto before = run_gateway_cli({"plugins", "list"});
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(*before, "telegram 1.2.0\n");
  // The fake tool keeps its plugin list between runs, so an install shows up in the next list.
  ASSERT_TRUE(run_gateway_cli({"plugins", "install", "@dorwin-vreld/feishu"}).ok());
  auto after = run_gateway_cli({"plugins", "list"});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, "telegram 1.2.0\n@dorwin-vreld/feishu\n");
}


// Starts the fake tool's gateway directly through popen. health succeeds while it listens, gateway
// stop ends it, and afterwards health fails with the unreachable text.
TEST_F(GatewayCliTest, StandInGatewayListensUntilStopped) {
  install_fake_tool(volta_tool());
  const int port = free_port();
  // Waits for the listener's first line instead of any fixed time.
  FILE* gateway = ::popen((volta_tool() + " gateway --port " + std::to_string(port) + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(gateway, nullptr);
  char line[256] = {};
  // fgets blocks until the listener's first line, so health is never called before the port is
  // open.
  ASSERT_NE(std::fgets(line, sizeof line, gateway), nullptr);
  EXPECT_EQ(std::string(line), "[gateway] listening on ws://127.0.0.1:" + std::to_string(port) + "\n");

  auto health = run_gateway_cli({"health", "--timeout", "2000"});
  EXPECT_TRUE(health.ok()) << health.error();
  ASSERT_TRUE(run_gateway_cli({"gateway", "stop"}).ok());
  // pclose waits for the gateway process; 0 means it exited normally after the stop.
  EXPECT_EQ(::pclose(gateway), 0);
  auto after = run_gateway_cli({"health", "--timeout", "2000"});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "Gateway not reachable at ws://127.0.0.1:" + std::to_string(port));
}


// With HOME unset, home_dir gives nothing and home candidates are skipped, even though a tool sits
// at home_; the fixed root candidate is still found.
TEST_F(GatewayCliTest, WithoutAHomeOnlyTheFixedCandidatesAreTried) {
  ::unsetenv("HOME");
  EXPECT_FALSE(home_dir().has_value());
  install_fake_tool(home_ + "/.volta/bin/brimhold");
  EXPECT_FALSE(find_gateway_cli().has_value());
  install_fake_tool(root_ + "/usr/bin/brimhold");
  EXPECT_EQ(find_gateway_cli(), std::optional<std::string>(root_ + "/usr/bin/brimhold"));
}

TEST_F(GatewayCliTest, DebugLogShowsTheRunButNeverTheToken) {
  std::vector<std::string> lines;
  // The sink captures the local lines by reference.
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  log::init("debug", "never", false);
  install_fake_tool(volta_tool());
  ::setenv("MARLUNE_GATEWAY_TOKEN", "secret-token-value-42", 1);
  ::setenv("BRIMHOLD_FAKE_SCENARIO", R"({"responses":{"gateway stop":{"stdout":"out","stderr":"bad","exit":1}}})", 1);
  auto r = run_gateway_cli({"gateway", "stop"});
  // The sink and level are reset before any ASSERT, so an early return cannot leave the sink
  // pointing at a dead vector.
  log::set_sink(nullptr);
  log::init("", "never", false);
  ASSERT_FALSE(r.ok());

  std::string all;
  for (const auto& l : lines) all += l;
  // The fragments cover the argument list, the exit code and stderr. Three are prefixes only,
  // because the rest of those lines holds paths.
  for (const char* expected : {"[Shell] 执行 brimhold 命令: [\"gateway\", \"stop\"]\n",
                               "[Shell] 在 " , "[Shell] brimhold 路径: ", "[Shell] 扩展 PATH: ",
                               "[Shell] 命令退出码: Some(1)\n", "[Shell] 命令执行失败, stderr: bad\n"}) {
    EXPECT_NE(all.find(expected), std::string::npos) << expected;
  }
  // The token set in the environment must appear in no logged line.
  EXPECT_EQ(all.find("secret-token-value-42"), std::string::npos);
}

TEST_F(GatewayCliTest, LargeOutputOnBothStreamsDoesNotBlock) {
  // 160 000 bytes on each stream: the tool's run drains both pipes together.
  install_fake_tool(volta_tool());
  ::setenv("BRIMHOLD_FAKE_SCENARIO",
           R"({"responses":{"doctor":{"stdout":"0123456789abcdef","stderr":"fedcba9876543210","repeat":10000,"exit":5}}})",
           1);
  auto tool = run_gateway_cli({"doctor"});
  ASSERT_FALSE(tool.ok());
  // 16 bytes times 10000 repeats is 160000 per stream, joined by one newline, for 320001 bytes.
  ASSERT_EQ(tool.error().size(), 160000u + 1 + 160000u);
  EXPECT_EQ(tool.error().substr(0, 16), "0123456789abcdef");
  // The joining newline sits right after stdout, at index 160000.
  EXPECT_EQ(tool.error()[160000], '\n');
  EXPECT_EQ(tool.error().substr(160001, 16), "fedcba9876543210");
}

}  // namespace
}  // namespace marlune::gateway
