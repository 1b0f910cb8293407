#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "support/processes.hpp"
#include "support/release_server.hpp"
#include "commands/updater/updater.hpp"
#include "unit/commands/updater/updater_env.hpp"
#include "commands/updater/updater_internal.hpp"

namespace marlune::updater {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  return hex;
}

bool wait_for_file(const std::string& path) {
  return testing::wait_until([&] { return std::filesystem::exists(path); }, 5s);
}

// The processes this test process has started and not yet reaped, zombies
// included. A program that install_update starts is among them as soon as the
// call returns, so a comparison before and after proves that nothing started.
std::set<pid_t> child_processes() {
  std::set<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == self) out.insert(pid_t(std::stoi(name)));
  }
  return out;
}

class InstallTest : public testing::UpdaterEnv {
 protected:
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
    set_net_settings_for_tests(s);
    marker_ = base_ + "/started";
  }
  void TearDown() override {
    set_after_check_hook_for_tests(nullptr);
    UpdaterEnv::TearDown();
  }

  // Publishes `name` with `digest` in the feed, serves `served` as the file,
  // runs the check and the download.
  std::string fetch(const std::string& name, const std::string& served, std::optional<std::string> digest) {
    server_->file(name, served);
    const std::string url = server_->base() + "/dl/" + name;
    json a = {{"name", name}, {"browser_download_url", url}, {"size", served.size()}};
    if (digest) a["digest"] = *digest;
    else a["digest"] = nullptr;
    json feed = {{"tag_name", "v2.0.0"}, {"assets", json::array({a})}};
    server_->routes({{"/repos/Vexlo/Marlune/releases/latest", {{"body", feed.dump()}}},
                     {"/dl/" + name, {{"file", name}}}});
    auto check = json::parse(*call(check_marlune_update, "check_marlune_update"));
    EXPECT_EQ(check["download_url"], url) << check.dump();
    auto path = call(download_update, "download_update", {{"downloadUrl", url}});
    EXPECT_TRUE(path.ok()) << path.error();
    return path.ok() ? json::parse(*path).get<std::string>() : "";
  }
  command::Reply install(const std::string& path) {
    return call(install_update, "install_update", {{"filePath", path}});
  }
  // A stand-in package: a script that writes `word` and the path it was
  // started from into the marker file. The marker appears whole (written
  // beside it, then renamed), so a test that sees it can read it at once.
  std::string script(const std::string& word = "started") const {
    return "#!/bin/sh\n" + written_whole("echo " + word + " \"$0\"", marker_);
  }
  // Shell lines that put what `command` prints into `path` in one step.
  static std::string written_whole(const std::string& command, const std::string& path) {
    const std::string part = "'" + path + ".part.'$$";
    return command + " > " + part + " && mv " + part + " '" + path + "'\n";
  }
  // Downloads `name` serving `body`, its digest recorded by hand: the feed's
  // patterns only pick AppImages.
  std::string fetch_by_hand(const std::string& name, const std::string& body) {
    server_->file("pkg-" + name, body);
    const std::string url = server_->base() + "/dl/" + name;
    server_->routes({{"/dl/" + name, {{"file", "pkg-" + name}}}});
    remember_digest(url, sha256_hex(body));
    auto path = call(download_update, "download_update", {{"downloadUrl", url}});
    EXPECT_TRUE(path.ok()) << path.error();
    return path.ok() ? json::parse(*path).get<std::string>() : "";
  }
  // The first word in the marker file: which script ran.
  std::string who_ran() const {
    const std::string text = read_text(marker_);
    return text.substr(0, text.find(' '));
  }
  std::string started_from() const {
    std::string text = read_text(marker_);
    text = text.substr(text.find(' ') + 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  static testing::ReleaseServer* server_;
  std::string marker_;
};
testing::ReleaseServer* InstallTest::server_ = nullptr;

TEST_F(InstallTest, VerifiedAppImageIsMadeExecutableStartedAndEndsTheProgram) {
  const std::string body = script();
  const std::string path = fetch("Marlune_2.0.0_amd64.AppImage", body, "sha256:" + sha256_hex(body));
  ASSERT_FALSE(path.empty());
  auto r = install(path);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(wait_for_file(marker_));
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
  EXPECT_EQ(who_ran(), "started");
  // What ran is executable, and sits in a private folder of the updates folder.
  const std::string ran = started_from();
  EXPECT_NE(testing::file_mode(ran) & 0100, 0u) << ran;
  EXPECT_EQ(std::filesystem::path(ran).parent_path().parent_path(), home_ + "/.brimhold/updates") << ran;
  EXPECT_EQ(testing::file_mode(std::filesystem::path(ran).parent_path().string()), 0700u) << ran;
  EXPECT_EQ(read_text(ran), body);
}

// A feed that hands out signed addresses: the digest is found by the whole
// address, the package kind by the file name, which holds no query.
TEST_F(InstallTest, PackageFromASignedAddressInstalls) {
  const std::string body = script();
  const std::string name = "Marlune_9.0.0_amd64.AppImage";
  const std::string url = server_->base() + "/dl/" + name + "?Credential=KEYID42&Signature=Sig0123abc";
  server_->file("pkg", body);
  const json feed = {{"tag_name", "v9.0.0"},
                     {"assets", json::array({{{"name", name},
                                              {"browser_download_url", url},
                                              {"size", body.size()},
                                              {"digest", "sha256:" + sha256_hex(body)}}})}};
  server_->routes({{"/repos/Vexlo/Marlune/releases/latest", {{"body", feed.dump()}}},
                   {"/dl/" + name, {{"file", "pkg"}}}});
  auto check = json::parse(*call(check_marlune_update, "check_marlune_update"));
  ASSERT_EQ(check["download_url"], url) << check.dump();
  auto path = call(download_update, "download_update", {{"downloadUrl", url}});
  ASSERT_TRUE(path.ok()) << path.error();
  auto r = install(json::parse(*path).get<std::string>());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(wait_for_file(marker_));
  EXPECT_EQ(who_ran(), "started");
  const std::string ran = std::filesystem::path(started_from()).filename().string();
  EXPECT_EQ(ran.substr(8), "_" + name) << ran;
}

// Names in the updates folder, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Updates one after another, of every kind: each leaves only its own
// download and, for an AppImage, the private copy its new version runs from
// (a system package's copy goes once its package manager has ended).
TEST_F(InstallTest, EachInstallClearsWhatEarlierUpdatesLeft) {
  const std::string updates = home_ + "/.brimhold/updates";
  const std::string copy_start = ".install-" + std::to_string(::getpid()) + "-";
  // The package manager's stand-in says which tool it was handed.
  write_text(root_ + "/usr/bin/pkexec", "#!/bin/sh\n" + written_whole("echo \"${1##*/}\" \"$3\"", marker_), 0755);
  write_text(root_ + "/usr/bin/dpkg", "#!/bin/sh\nexit 0\n", 0755);
  write_text(root_ + "/usr/bin/rpm", "#!/bin/sh\nexit 0\n", 0755);
  struct Step {
    const char* package;
    const char* ran;  // the first word of the marker
  };
  const Step steps[] = {
      {"Marlune_1.0.0_amd64.AppImage", "v1"},
      {"Marlune_2.0.0_amd64.deb", "dpkg"},
      {"Marlune_3.0.0_amd64.AppImage", "v3"},
      {"Marlune-4.0.0.x86_64.rpm", "rpm"},
      {"Marlune_5.0.0_amd64.AppImage", "v5"},
  };
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.package);
    ++i;
    const bool appimage = std::string_view(step.package).ends_with(".AppImage");
    const std::string body = script("v" + std::to_string(i)) + std::string(1 << 16, '#');
    const std::string path =
        appimage ? fetch(step.package, body, "sha256:" + sha256_hex(body)) : fetch_by_hand(step.package, body);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(install(path).ok());
    ASSERT_TRUE(wait_for_file(marker_));
    EXPECT_EQ(who_ran(), step.ran);
    std::filesystem::remove(marker_);
    const std::string download = std::filesystem::path(path).filename().string();
    if (appimage) {
      const auto names = names_in(updates);
      ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
      EXPECT_EQ(names[0].rfind(copy_start, 0), 0u) << names[0];
      EXPECT_EQ(names[1], download);
    } else {
      std::vector<std::string> names;
      EXPECT_TRUE(testing::wait_until([&] {
        names = names_in(updates);
        return names == std::vector<std::string>{download};
      })) << ::testing::PrintToString(names);
    }
  }
}

// What other runs left goes only by the common rule for leftovers (its
// process gone and nothing changed for the stale age), and never the copy
// the running program was started from or a name we do not make.
TEST_F(InstallTest, LeftoversOfOtherRunsGoOnlyWhenStale) {
  const std::string updates = home_ + "/.brimhold/updates";
  const std::string dead = std::to_string(testing::dead_pid());
  const std::string alive = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool folder;
    bool old;
    bool removed;
  };
  const std::string running_copy = ".install-" + dead + "-Mn78Op";
  const Case cases[] = {
      {".install-" + dead + "-Ab12Cd", true, false, false},  // may be a copy at work in another namespace
      {".install-" + dead + "-Ef34Gh", true, true, true},    // left by a killed install
      {".install-" + alive + "-Ij56Kl", true, true, false},  // another Marlune installing now
      {running_copy, true, true, false},                     // what this program runs from
      {".install-Qr90St", true, true, false},                // not a name we make
      {"0123abcd_Marlune_0.9.0_amd64.AppImage", false, true, true},
      {"4567cdef_Marlune_0.9.1_amd64.AppImage", false, false, false},  // may still be arriving
      {"notes.txt", false, true, false},
  };
  const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const Case& c : cases) {
    const std::string at = updates + "/" + c.name;
    write_text(c.folder ? at + "/Marlune.AppImage" : at, "left over", 0755);
    if (c.old) {
      if (c.folder) std::filesystem::last_write_time(at + "/Marlune.AppImage", an_hour_ago);
      std::filesystem::last_write_time(at, an_hour_ago);
    }
  }
  ::setenv("APPIMAGE", (updates + "/" + running_copy + "/Marlune.AppImage").c_str(), 1);
  const std::string body = script();
  const std::string path = fetch("Marlune_2.0.0_amd64.AppImage", body, "sha256:" + sha256_hex(body));
  auto r = install(path);
  ::unsetenv("APPIMAGE");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(wait_for_file(marker_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(updates + "/" + c.name), !c.removed);
  }
  EXPECT_TRUE(std::filesystem::exists(path));

  // A copy a killed install left goes at the next install, even one that
  // is refused.
  const std::string killed = updates + "/.install-" + dead + "-Uv12Wx";
  write_text(killed + "/Marlune.AppImage", "half a copy", 0755);
  std::filesystem::last_write_time(killed + "/Marlune.AppImage", an_hour_ago);
  std::filesystem::last_write_time(killed, an_hour_ago);
  EXPECT_FALSE(install(updates + "/notes.txt").ok());
  EXPECT_FALSE(std::filesystem::exists(killed));
}

// The check and the start see one file: whatever replaces the package or
// repoints the link after the check, the bytes that were checked are what
// runs or is installed.
TEST_F(InstallTest, WhatIsSwappedInAfterTheCheckNeverRuns) {
  const std::string record = base_ + "/installed";
  write_text(root_ + "/usr/bin/pkexec", "#!/bin/sh\n" + written_whole("cat \"$3\"", record), 0755);
  write_text(root_ + "/usr/bin/dpkg", "#!/bin/sh\nexit 0\n", 0755);
  const std::string swapped = base_ + "/swapped.AppImage";
  write_text(swapped, script("swapped"), 0755);
  enum class Swap { RewriteInPlace, RenameOver, RepointLink };
  struct Case {
    const char* name;
    const char* package;
    Swap swap;
  };
  const Case cases[] = {
      {"AppImage rewritten in place", "Marlune_2.0.0_amd64.AppImage", Swap::RewriteInPlace},
      {"AppImage replaced by another file", "Marlune_2.0.0_amd64.AppImage", Swap::RenameOver},
      {"link to the AppImage repointed", "Marlune_2.0.0_amd64.AppImage", Swap::RepointLink},
      {"deb rewritten in place", "Marlune_2.0.0_amd64.deb", Swap::RewriteInPlace},
      {"deb replaced by another file", "Marlune_2.0.0_amd64.deb", Swap::RenameOver},
      {"link to the deb repointed", "Marlune_2.0.0_amd64.deb", Swap::RepointLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run_state_for_tests();
    std::filesystem::remove_all(home_ + "/.brimhold/updates");
    std::filesystem::remove(marker_);
    std::filesystem::remove(record);
    const std::string body = script();
    server_->file("pkg", body);
    const std::string url = server_->base() + "/dl/" + c.package;
    server_->routes({{std::string("/dl/") + c.package, {{"file", "pkg"}}}});
    remember_digest(url, sha256_hex(body));
    auto downloaded = call(download_update, "download_update", {{"downloadUrl", url}});
    ASSERT_TRUE(downloaded.ok()) << downloaded.error();
    const std::string path = json::parse(*downloaded).get<std::string>();
    const std::string link = base_ + "/link-" + c.package;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(path, link);
    set_after_check_hook_for_tests([&] {
      switch (c.swap) {
        case Swap::RewriteInPlace: std::ofstream(path, std::ios::binary | std::ios::trunc) << script("swapped"); break;
        case Swap::RenameOver:
          std::filesystem::copy_file(swapped, path + ".new");
          std::filesystem::rename(path + ".new", path);
          break;
        case Swap::RepointLink:
          std::filesystem::remove(link);
          std::filesystem::create_symlink(swapped, link);
          break;
      }
    });
    auto r = install(c.swap == Swap::RepointLink ? link : path);
    set_after_check_hook_for_tests(nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    if (std::string(c.package).ends_with(".deb")) {
      // The package manager was handed the checked bytes.
      ASSERT_TRUE(wait_for_file(record));
      EXPECT_EQ(read_text(record), body);
      // Once the package manager has ended, its private copy goes.
      EXPECT_TRUE(testing::wait_until([&] {
        for (const auto& e : std::filesystem::directory_iterator(home_ + "/.brimhold/updates"))
          if (e.path().filename().string().starts_with(".install-")) return false;
        return true;
      }));
    } else {
      ASSERT_TRUE(wait_for_file(marker_));
      EXPECT_EQ(who_ran(), "started");
    }
  }
}

TEST_F(InstallTest, RefusedPackagesStartNothing) {
  const std::string body = script();
  std::string changed = body;
  changed[changed.size() - 2] ^= 1;  // one byte differs from what was published
  struct Case {
    const char* name;
    std::function<std::string()> prepare;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"one byte changed",
       [&] { return fetch("Marlune_2.0.0_amd64.AppImage", changed, "sha256:" + sha256_hex(body)); },
       "更新包校验失败: SHA-256 不匹配"},
      {"no digest published", [&] { return fetch("Marlune_2.0.0_amd64.AppImage", body, std::nullopt); },
       "更新包校验失败: 发布信息中没有该文件的 SHA-256 摘要"},
      {"malformed digest", [&] { return fetch("Marlune_2.0.0_amd64.AppImage", body, "md5:abc"); },
       "更新包校验失败: 发布信息中没有该文件的 SHA-256 摘要"},
      {"file changed after the download",
       [&] {
         const std::string p = fetch("Marlune_2.0.0_amd64.AppImage", body, "sha256:" + sha256_hex(body));
         write_text(p, changed);
         return p;
       },
       "更新包校验失败: SHA-256 不匹配"},
      {"a file this run did not download",
       [&] {
         const std::string p = home_ + "/.brimhold/updates/abcd1234_Marlune_2.0.0_amd64.AppImage";
         write_text(p, body, 0755);
         return p;
       },
       "拒绝安装: "},
      {"a downloaded file reached through a link outside the folder",
       [&] {
         const std::string p = fetch("Marlune_2.0.0_amd64.AppImage", body, "sha256:" + sha256_hex(body));
         const std::string link = base_ + "/elsewhere.AppImage";
         std::filesystem::create_symlink(p, link);
         return base_ + "/../" + std::filesystem::path(base_).filename().string() + "/elsewhere.AppImage";
       },
       ""},
      {"a copy outside the updates folder",
       [&] {
         const std::string p = fetch("Marlune_2.0.0_amd64.AppImage", body, "sha256:" + sha256_hex(body));
         const std::string copy = base_ + "/copy.AppImage";
         std::filesystem::copy_file(p, copy);
         return copy;
       },
       "拒绝安装: "},
      {"missing file", [&] { return home_ + "/.brimhold/updates/none.AppImage"; }, "更新文件不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run_state_for_tests();
    std::filesystem::remove_all(home_ + "/.brimhold/updates");
    std::filesystem::remove(marker_);
    std::filesystem::remove(base_ + "/elsewhere.AppImage");
    std::filesystem::remove(base_ + "/copy.AppImage");
    const std::string path = c.prepare();
    ASSERT_FALSE(path.empty());
    const std::set<pid_t> children_before = child_processes();
    auto r = install(path);
    if (c.error_prefix.empty()) {
      // A link to a verified download is the same file: allowed, and it runs.
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(wait_for_file(marker_));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    std::vector<pid_t> started;
    for (pid_t pid : child_processes())
      if (!children_before.count(pid)) started.push_back(pid);
    EXPECT_TRUE(started.empty()) << started.size() << " program(s) started";
    EXPECT_FALSE(std::filesystem::exists(marker_));
  }
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
}

TEST_F(InstallTest, PackageKindsGoToTheirInstallers) {
  const std::string record = base_ + "/pkexec.log";
  write_text(root_ + "/usr/bin/pkexec", "#!/bin/sh\necho \"$@\" >> '" + record + "'\n", 0755);
  write_text(root_ + "/usr/bin/dpkg", "#!/bin/sh\nexit 0\n", 0755);
  write_text(root_ + "/bin/rpm", "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    std::string name;
    bool ok;
    std::string text;  // the message, or the error
  };
  const Case cases[] = {
      {"Marlune_2.0.0_amd64.deb", true, "deb 包正在安装中，请输入密码完成安装"},
      {"Marlune-2.0.0.x86_64.rpm", true, "rpm 包正在安装中，请输入密码完成安装"},
      {"Marlune_2.0.0.tar.gz", false, "不支持的安装文件格式: gz"},
      {"Marlune", false, "不支持的安装文件格式: "},
      {"Marlune.DEB?x=1", true, "deb 包正在安装中，请输入密码完成安装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "package " + c.name;
    // The feed's patterns only pick AppImages: record the digest by hand.
    server_->file("pkg", body);
    const std::string url = server_->base() + "/dl/" + c.name;
    server_->routes({{"/dl/" + c.name, {{"file", "pkg"}}}});
    ASSERT_EQ(parse_sha256_digest("sha256:" + sha256_hex(body)), sha256_hex(body));
    remember_digest(url, sha256_hex(body));
    auto path = call(download_update, "download_update", {{"downloadUrl", url}});
    ASSERT_TRUE(path.ok()) << path.error();
    auto r = install(json::parse(*path).get<std::string>());
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    if (c.ok) {
      const json result = json::parse(*r);
      EXPECT_EQ(result, json({{"success", true}, {"message", c.text}, {"error", nullptr}}));
    } else {
      EXPECT_EQ(r.error(), c.text);
    }
  }
  // Each installer adds its line on its own time: wait for all three.
  EXPECT_TRUE(testing::wait_until([&] {
    const std::string text = read_text(record);
    return std::count(text.begin(), text.end(), '\n') == 3;
  }));
  const std::string log = read_text(record);
  EXPECT_NE(log.find(root_ + "/usr/bin/dpkg -i " + home_ + "/.brimhold/updates/"), std::string::npos) << log;
  EXPECT_NE(log.find(root_ + "/bin/rpm -ivh " + home_ + "/.brimhold/updates/"), std::string::npos) << log;
}

TEST_F(InstallTest, WithoutPkexecADebianPackageFailsToStart) {
  const std::string body = "package";
  server_->file("pkg", body);
  const std::string url = server_->base() + "/dl/a.deb";
  server_->routes({{"/dl/a.deb", {{"file", "pkg"}}}});
  remember_digest(url, sha256_hex(body));
  auto path = call(download_update, "download_update", {{"downloadUrl", url}});
  ASSERT_TRUE(path.ok());
  auto r = install(json::parse(*path).get<std::string>());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("安装 deb 包失败: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace marlune::updater
