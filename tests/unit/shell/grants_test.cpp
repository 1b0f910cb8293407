#include "shell/grants.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace marlune::shell {
namespace {

TEST(Grants, TableHoldsTheCapabilityOfWindowMain) {
  std::map<std::string_view, int> per_plugin;
  for (const auto& g : granted_operations()) per_plugin[g.plugin]++;
  const std::map<std::string_view, int> want = {
      {"event", 4}, {"dialog", 5}, {"fs", 12}, {"opener", 3}, {"shell", 5}, {"notification", 16}, {"process", 2},
      {"app", 7},   {"window", 26}, {"webview", 4}, {"menu", 22}, {"tray", 11}, {"image", 5}, {"path", 8},
      {"resources", 1}};
  EXPECT_EQ(per_plugin, want);
  EXPECT_EQ(granted_operations().size(), 131u);
}

TEST(Grants, OnlyListedOperationsAreGranted) {
  struct Case {
    std::string_view plugin, op;
    bool granted;
  };
  const Case cases[] = {
      {"fs", "read_file", true},       {"fs", "write_file", true},      {"fs", "remove", false},
      {"fs", "rename", false},         {"fs", "write_text_file", false}, {"window", "title", true},
      {"window", "set_title", false},  {"window", "close", false},      {"webview", "create_webview", false},
      {"shell", "execute", true},      {"process", "exit", true},       {"Fs", "read_file", false},
      {"fs", "read_file ", false},     {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_granted(c.plugin, c.op), c.granted) << c.plugin << "." << c.op;
}

TEST(Scopes, NormalizesLexically) {
  struct Case {
    std::string_view in, cwd, out;
  };
  const Case cases[] = {
      {"/home/u/a/../b", "/", "/home/u/b"},
      {"/home//u/./x/", "/", "/home/u/x"},
      {"/../../etc/passwd", "/", "/etc/passwd"},
      {"rel/file", "/home/u", "/home/u/rel/file"},
      {"../../..", "/home/u", "/"},
      {"", "/work", "/work"},
      {"/", "/x", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in, c.cwd), c.out) << c.in;
}

TEST(Scopes, MatchWholeComponentsOnly) {
  struct Case {
    std::string_view path, base;
    bool within;
  };
  const Case cases[] = {
      {"/home/u", "/home/u", true},        {"/home/u/x", "/home/u", true},  {"/home/user2", "/home/u", false},
      {"/home/u-sibling/x", "/home/u", false}, {"/home", "/home/u", false}, {"/anything", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.base), c.within) << c.path << " in " << c.base;
}

class ScopeFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-scope-XXXXXX";
    root_ = mkdtemp(tmpl);
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/home/docs");
    fs::create_directories(root_ + "/outside");
    fs::create_directories(root_ + "/temp");
    std::ofstream(root_ + "/outside/secret.txt") << "s";
    std::ofstream(root_ + "/home/docs/a.txt") << "a";
    fs::create_directory_symlink(root_ + "/outside", root_ + "/home/escape");
    fs::create_directory_symlink(root_ + "/home/docs", root_ + "/outside/into-home");
    Folders f;
    f.home = root_ + "/home";
    f.data_home = root_ + "/home/.local/share";
    f.temp = root_ + "/temp";
    f.cwd = root_ + "/home";
    scopes_ = Scopes::for_folders(f);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  Scopes scopes_;
};

TEST_F(ScopeFolders, FileSystemPathsAreCheckedAfterResolvingLinks) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {root_ + "/home/docs/a.txt", true},
      {root_ + "/home/docs/new-file.txt", true},
      {root_ + "/home/docs/missing/deeper/file", true},
      {"docs/a.txt", true},  // relative to the working folder
      {root_ + "/home/.local/share/com.brimhold.manager/x", true},
      {root_ + "/temp/x", true},
      {root_ + "/home/../outside/secret.txt", false},
      {root_ + "/home/escape/secret.txt", false},
      {root_ + "/home/escape/not-yet-there", false},
      {root_ + "/outside/into-home/a.txt", true},
      {root_ + "/outside/secret.txt", false},
      {root_ + "/home-sibling/x", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto r = check_fs_path(scopes_, c.path);
    EXPECT_EQ(r.ok(), c.allowed) << c.path;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "forbidden path: " + c.path);
    }
  }
}

TEST_F(ScopeFolders, OpenerPathsStayInTheHomeFolder) {
  EXPECT_TRUE(check_opener_path(scopes_, root_ + "/home/docs").ok());
  auto temp = check_opener_path(scopes_, root_ + "/temp/x");
  ASSERT_FALSE(temp.ok());
  EXPECT_EQ(temp.error(), "Not allowed to open path " + root_ + "/temp/x");
  EXPECT_FALSE(check_opener_path(scopes_, root_ + "/home/escape").ok());
}

TEST(Targets, OpenerAndShellOpenRules) {
  struct Case {
    std::string_view target;
    bool opener, shell_open;
  };
  const Case cases[] = {
      {"https://example.org/", true, true},
      {"http://127.0.0.1:18789/?token=x", true, true},
      {"mailto:a@b.c", true, true},
      {"tel:123", true, true},
      {"https://a", true, false},  // one word character and nothing after it
      {"https:///x", true, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"HTTPS://example.org", true, false},
      {"", false, false},
      {"/home/u", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opener_url_allowed(c.target), c.opener) << c.target;
    EXPECT_EQ(shell_open_allowed(c.target), c.shell_open) << c.target;
  }
}

}  // namespace
}  // namespace marlune::shell
