/*
 * Tests the release check against a local release server that stands in for the feed.
 * ReleaseCheckTest starts one server for the whole suite, and each SetUp points the updater's
 * network settings at it with a 700 ms check limit; check() runs the check command and parses its
 * JSON answer. The tests cover parsing the feed, comparing versions, picking an asset, errors, and
 * the check time kept in the settings file, including two forked processes sharing that file. They
 * also cover offline runs and the environment hook. A separate test covers asset name patterns and
 * each platform's pattern list.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "commands/updater/release.hpp"
#include "support/release_server.hpp"
#include "commands/updater/updater.hpp"
#include "core/log.hpp"
#include "unit/commands/updater/updater_env.hpp"

namespace marlune::updater {
namespace {

using nlohmann::json;
using testing::read_text;

// The only route the feed is asked on; each test sets what it answers.
constexpr const char* kFeedPath = "/repos/Vexlo/Marlune/releases/latest";

// A feed asset whose download address is built from its name, so a case can predict the picked
// download_url.
json asset(const std::string& name, uint64_t size = 10) {
  return {{"name", name}, {"browser_download_url", "https://dl.example/" + name}, {"size", size},
          {"content_type", "application/octet-stream"}};
}

class ReleaseCheckTest : public testing::UpdaterEnv {
 protected:
  // One server serves every test in the suite; SetUp asserts it is ready before using it.
  static void SetUpTestSuite() { server_ = new testing::ReleaseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    UpdaterEnv::SetUp();
    ASSERT_TRUE(server_->ready());
    NetSettings s = net_settings();
    s.api_root = server_->base();
    // A short limit lets the delayed-feed case fail on time without stalling the suite.
    s.check_timeout = std::chrono::milliseconds(700);
    set_net_settings_for_tests(s);
  }
  // On a failed call this records a test failure and returns a null JSON value, so the case's
  // later comparisons fail rather than throw.
  json check() {
    auto r = call(check_marlune_update, "check_marlune_update");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? json::parse(*r) : json();
  }
  static testing::ReleaseServer* server_;
};
testing::ReleaseServer* ReleaseCheckTest::server_ = nullptr;

TEST_F(ReleaseCheckTest, FeedCases) {
  struct Case {
    const char* name;
    json route;
    bool update_available;
    std::string latest;
    json download_url;
    std::string error_prefix;  // empty: no error
    // Whether the check wrote the settings file: only feeds that parsed record a check time.
    bool records_check;
  };
  const json amd = asset("Marlune_1.1.0_amd64.AppImage", 111);
  const json x64 = asset("Marlune_1.1.0_x64.AppImage", 222);
  auto feed = [](std::string tag, json assets) {
    return json{{"tag_name", tag}, {"name", "r"}, {"body", "# 新\nnotes"}, {"assets", assets},
                {"published_at", nullptr}}.dump();
  };
  // The current version is 1.0.9. A tag of 1.0.10 counts as newer, so parts are compared as
  // numbers, not as text. "vv2.0.0" gives 2.0.0, so every leading v is dropped. With {x64, amd}
  // the x64 asset wins even though the linux list names the amd64 pattern first, so the feed's
  // asset order decides. Uppercase AMD64, a deb and a .zsync name all fail to match, leaving
  // download_url null.
  const Case cases[] = {
      {"newer tag with a leading v", {{"body", feed("v1.0.10", {amd})}}, true, "1.0.10",
       "https://dl.example/Marlune_1.1.0_amd64.AppImage", "", true},
      {"same version still picks the asset", {{"body", feed("1.0.9", {amd})}}, false, "1.0.9",
       "https://dl.example/Marlune_1.1.0_amd64.AppImage", "", true},
      {"two leading v", {{"body", feed("vv2.0.0", json::array())}}, true, "2.0.0", nullptr, "", true},
      {"asset order decides", {{"body", feed("2.0.0", {x64, amd})}}, true, "2.0.0",
       "https://dl.example/Marlune_1.1.0_x64.AppImage", "", true},
      {"case counts, no pattern for deb",
       {{"body", feed("2.0.0", {asset("Marlune_1.1.0_AMD64.AppImage"), asset("Marlune_1.1.0_amd64.deb"),
                                asset("Marlune_1.1.0_amd64.AppImage.zsync")})}},
       true, "2.0.0", nullptr, "", true},
      {"404", {{"status", 404}, {"body", "{\"message\":\"Not Found\"}"}}, false, "", nullptr,
       "GitHub API 返回错误: 404 Not Found - {\"message\":\"Not Found\"}", false},
      {"missing tag_name", {{"body", R"({"assets": []})"}}, false, "", nullptr, "解析 GitHub 响应失败: ", false},
      {"duplicate key", {{"body", R"({"tag_name": "2.0.0", "tag_name": "2.0.1", "assets": []})"}}, false, "",
       nullptr, "解析 GitHub 响应失败: ", false},
      {"wrong type", {{"body", R"({"tag_name": "2.0.0", "assets": [{"name": 1}]})"}}, false, "", nullptr,
       "解析 GitHub 响应失败: ", false},
      {"not JSON", {{"body", "<html>"}}, false, "", nullptr, "解析 GitHub 响应失败: ", false},
      {"feed slower than the time limit", {{"body", feed("2.0.0", {amd})}, {"delay", 2}}, false, "", nullptr,
       "请求 GitHub API 失败: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first means its existence afterwards shows that this case wrote it.
    std::filesystem::remove(config_path());
    server_->routes({{kFeedPath, c.route}});
    json r = check();
    EXPECT_EQ(r["update_available"], c.update_available);
    EXPECT_EQ(r["current_version"], "1.0.9");
    EXPECT_EQ(r["latest_version"], c.latest);
    EXPECT_EQ(r["download_url"], c.download_url);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r["error"].is_null()) << r["error"];
      EXPECT_EQ(r["release_notes"], "# 新\nnotes");
    } else {
      ASSERT_TRUE(r["error"].is_string());
      EXPECT_EQ(r["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << r["error"];
      EXPECT_TRUE(r["release_notes"].is_null());
      EXPECT_TRUE(r["file_size"].is_null());
    }
    EXPECT_EQ(std::filesystem::exists(config_path()), c.records_check);
  }
  // The user agent is built from the current version.
  EXPECT_EQ(server_->requests().back()["ua"], "Marlune/1.0.9");
}

TEST_F(ReleaseCheckTest, RecordsTheCheckTimeAndKeepsTheRest) {
  // Keys the check does not own must survive the rewrite that adds last_check_time.
  testing::write_text(config_path(), R"({"mode": "prompt", "check_on_startup": false, "skipped_version": "1.5.0"})");
  server_->routes({{kFeedPath, {{"body", json{{"tag_name", "1.0.0"}, {"assets", json::array()}}.dump()}}}});
  json r = check();
  EXPECT_FALSE(r["update_available"]);
  json stored = json::parse(read_text(config_path()));
  EXPECT_EQ(stored["mode"], "prompt");
  EXPECT_EQ(stored["skipped_version"], "1.5.0");
  ASSERT_TRUE(stored["last_check_time"].is_string());
  // A trailing 'Z' marks the time as UTC.
  EXPECT_EQ(stored["last_check_time"].get<std::string>().back(), 'Z');
}

// The check's time record is a side matter: a settings file it cannot read
// or parse keeps its bytes, and the check still answers.
TEST_F(ReleaseCheckTest, CheckLeavesASettingsFileItCouldNotReadAlone) {
  server_->routes({{kFeedPath, {{"body", json{{"tag_name", "2.0.0"}, {"assets", json::array()}}.dump()}}}});
  // The file is not JSON, is empty, or holds JSON that is not an object. Each must keep its exact
  // bytes, while a warning tagged [更新配置] is logged.
  const std::string texts[] = {"mode=prompt\n", "", R"(["prompt", false])"};
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  log::init("warn", "never", false);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    lines.clear();
    testing::write_text(config_path(), text);
    json r = check();
    EXPECT_TRUE(r["update_available"]) << r.dump();
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_EQ(read_text(config_path()), text);
    bool warned = false;
    for (const auto& line : lines) warned |= line.find("[更新配置]") != std::string::npos;
    EXPECT_TRUE(warned);
  }
  log::set_sink(nullptr);
  log::init("", "never", false);
}

// Two Marlune processes on one HOME: one skips versions while the other runs
// release checks. Each reads the settings back before its next change, so a
// change the other process undid (an old skip, an old or missing check time)
// is seen at once. A child exits with the number of its step that saw it.
TEST_F(ReleaseCheckTest, SkipsAndCheckTimesFromTwoProcessesKeepEachOther) {
  server_->routes({{kFeedPath, {{"body", json{{"tag_name", "2.0.0"}, {"assets", json::array()}}.dump()}}}});
  // Each child runs this many steps; a step number above 255 would not fit an exit status.
  constexpr int kRounds = 120;
  // Reads the settings back through the command, or gives null if the call fails.
  auto stored = [] {
    auto r = call(get_update_config, "get_update_config");
    return r.ok() ? json::parse(*r) : json();
  };
  const std::function<int()> workers[] = {
      [&] {
        for (int i = 1; i <= kRounds; ++i) {
          if (i > 1 && stored()["skipped_version"] != "v" + std::to_string(i - 1)) return i;
          if (!call(skip_version, "skip_version", {{"version", "v" + std::to_string(i)}}).ok()) return i;
        }
        return 0;
      },
      [&] {
        // The checker needs each check to leave a string time that differs from the last one it
        // saw; a missing or repeated time counts as its write being lost.
        json previous;
        for (int i = 1; i <= kRounds; ++i) {
          auto r = call(check_marlune_update, "check_marlune_update");
          if (!r.ok() || !json::parse(*r)["error"].is_null()) return i;
          const json now = stored()["last_check_time"];
          if (!now.is_string() || now == previous) return i;
          previous = now;
        }
        return 0;
      },
  };
  std::vector<pid_t> kids;
  for (const auto& work : workers) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit so it skips exit handlers and the parent's test teardown; the
    // result is capped at 255 because only 8 bits of an exit status survive.
    if (pid == 0) ::_exit(std::min(work(), 255));
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    // Each child is reaped, and a child that was killed by a signal fails the test.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a change was undone, seen at step " << WEXITSTATUS(status);
  }
  // After both children finish, the file must hold both the last skip and a check time.
  const json last = stored();
  EXPECT_EQ(last["skipped_version"], "v" + std::to_string(kRounds));
  EXPECT_TRUE(last["last_check_time"].is_string());
}

// Offline means no request reaches the server and no check time is written, yet the answer still
// carries the request error.
TEST_F(ReleaseCheckTest, OfflineRunsNeverAskTheFeed) {
  server_->routes({{kFeedPath, {{"body", "{}"}}}});
  const size_t before = server_->requests().size();
  NetSettings s = net_settings();
  s.offline = true;
  set_net_settings_for_tests(s);
  json r = check();
  EXPECT_EQ(r["error"].get<std::string>().rfind("请求 GitHub API 失败: ", 0), 0u);
  EXPECT_EQ(server_->requests().size(), before);
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(ReleaseCheckTest, AutomatedRunsTakeTheFeedFromTheHookOrStayOffline) {
  // The value is copied into a string because a later setenv may invalidate the pointer getenv
  // returned.
  const char* saved = std::getenv("MARLUNE_TEST_RELEASE_API");
  const std::string keep = saved ? saved : "";
  ::setenv("MARLUNE_TEST_RELEASE_API", (server_->base() + "/").c_str(), 1);
  // A trailing slash in the variable is dropped: api_root equals the base without it.
  apply_test_release_api_from_env();
  EXPECT_EQ(net_settings().api_root, server_->base());
  EXPECT_FALSE(net_settings().offline);
  ::unsetenv("MARLUNE_TEST_RELEASE_API");
  apply_test_release_api_from_env();
  // Without the variable, automated runs go offline; the saved value is put back afterwards.
  EXPECT_TRUE(net_settings().offline);
  if (saved) ::setenv("MARLUNE_TEST_RELEASE_API", keep.c_str(), 1);
}

// Patterns must match the whole name and are case sensitive. A star matches any run of characters,
// including none, as "_amd64.AppImage" and the empty name show. An empty pattern matches no name
// that has characters. A platform outside the known three gets only "*_x64*".
TEST(AssetPatternTest, MatchesWholeNames) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"Marlune_1.1.0_amd64.AppImage", "*_amd64.AppImage", true},
      {"Marlune_1.1.0_amd64.AppImage.zsync", "*_amd64.AppImage", false},
      {"Marlune_1.1.0_AMD64.AppImage", "*_amd64.AppImage", false},
      {"Marlune_1.1.0_x64_zh-CN.msi", "*_x64_*.msi", true},
      {"Marlune_1.1.0_x64_zh-CN.msi.sig", "*_x64_*.msi", false},
      {"_amd64.AppImage", "*_amd64.AppImage", true},
      {"a_x64b", "*_x64*", true},
      {"", "*", true},
      {"abc", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern);
    EXPECT_EQ(matches_asset_pattern(c.name, c.pattern), c.match);
  }
  EXPECT_EQ(asset_patterns("linux"), (std::vector<std::string>{"*_amd64.AppImage", "*_x64.AppImage"}));
  EXPECT_EQ(asset_patterns("windows"), (std::vector<std::string>{"*_x64-setup.exe", "*_x64_*.msi"}));
  EXPECT_EQ(asset_patterns("macos"), (std::vector<std::string>{"*_universal.dmg", "*_x64.dmg"}));
  EXPECT_EQ(asset_patterns("plan9"), (std::vector<std::string>{"*_x64*"}));
}

}  // namespace
}  // namespace marlune::updater
