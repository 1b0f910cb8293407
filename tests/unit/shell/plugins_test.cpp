#include "shell/plugins.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/page_api.hpp"

namespace marlune::shell {
namespace {

using nlohmann::json;

struct FakeDesktop : Desktop {
  std::vector<std::string> answers;  // next picker answer, "" = cancelled
  std::vector<PickRequest> picks;
  std::vector<std::string> opened, revealed, notes;
  std::vector<std::pair<std::string, std::string>> events;
  int exit_code = -1;
  bool relaunched = false;

  void pick(const PickRequest& req, std::function<void(std::vector<std::string>)> done) override {
    picks.push_back(req);
    std::vector<std::string> out;
    if (!answers.empty() && !answers.front().empty()) out.push_back(answers.front());
    if (!answers.empty()) answers.erase(answers.begin());
    done(out);
  }
  void message(MessageKind, const std::string&, const std::string&, std::function<void(bool)> done) override {
    done(true);
  }
  Status open(const std::string& t) override {
    opened.push_back(t);
    return {};
  }
  Status reveal(const std::string& p) override {
    revealed.push_back(p);
    return {};
  }
  Status notify(const std::string& title, const std::string& body) override {
    notes.push_back(title + "|" + body);
    return {};
  }
  void exit(int code) override { exit_code = code; }
  void relaunch() override { relaunched = true; }
  void emit(const std::string& n, std::string p) override { events.emplace_back(n, std::move(p)); }
};

struct Answer {
  bool ok = false;
  std::string payload;
  int calls = 0;
};

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-plugins-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/elsewhere");
    Folders f{root_ + "/home", root_ + "/home/.local/share", root_ + "/home/tmp", root_ + "/home"};
    plugins_ = std::make_unique<Plugins>(desk_, Scopes::for_folders(f), AppInfo{"Marlune", "1.0.9", "id", "2.50"});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Answer call(const std::string& name, const json& args) {
    Answer a;
    plugins_->call(name, args, [&a](bool ok, std::string payload) {
      a.ok = ok;
      a.payload = std::move(payload);
      a.calls++;
    });
    EXPECT_EQ(a.calls, 1) << name;  // answered exactly once, and at once here
    return a;
  }

  std::string root_;
  FakeDesktop desk_;
  std::unique_ptr<Plugins> plugins_;
};

TEST_F(PluginsTest, RefusalsCarryTheirKindOfError) {
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  const std::string home = root_ + "/home";
  const Case cases[] = {
      {"plugin:window|set_size", json::object(), "access refused: window.set_size is not granted to window \"main\""},
      {"plugin:fs|remove", {{"path", home + "/x"}}, "access refused: fs.remove is not granted to window \"main\""},
      {"plugin:nope", json::object(), "access refused: nope. is not granted to window \"main\""},
      {"plugin:fs|read_file", {{"path", root_ + "/elsewhere/x"}}, "forbidden path: " + root_ + "/elsewhere/x"},
      {"plugin:fs|read_file", json::object(), "invalid args `path` for plugin:fs|read_file: missing required key"},
      {"plugin:fs|read_file", {{"path", 5}}, "invalid args `path` for plugin:fs|read_file: expected a string"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_path", {{"path", "/etc"}}, "Not allowed to open path /etc"},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {home, "/etc"}}}, "Not allowed to open path /etc"},
      {"plugin:shell|execute", {{"program", "sh"}}, "scoped command sh not found"},
      {"plugin:shell|spawn", {{"program", "node"}}, "scoped command node not found"},
      {"plugin:shell|open", {{"path", "file:///etc/passwd"}},
       "shell.open refused: file:///etc/passwd is not an http, https, mailto or tel address"},
      {"plugin:notification|notify", {{"options", {{"body", "b"}}}},
       "invalid args `title` for plugin:notification|notify: missing required key"},
      {"plugin:notification|batch", json::object(), "notification.batch is not supported by Marlune"},
      {"plugin:fs|write_file", {{"path", home + "/w"}, {"data", "***"}},
       "invalid args `data` for plugin:fs|write_file: invalid base64 length"},
      {"plugin:event|listen", json::array({1}), "invalid args for plugin:event|listen: expected a JSON object"},
      {"plugin:dialog|open", {{"options", {{"filters", {{{"name", 1}, {"extensions", {2}}}}}}}}, ""},
      {"plugin:path|join", {{"paths", {"a", 1}}}, "invalid args `paths` for plugin:path|join: expected a list of strings"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    if (c.error.empty()) continue;  // odd shapes that only must not throw
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.payload, c.error) << c.name;
  }
  EXPECT_TRUE(desk_.opened.empty());
  EXPECT_TRUE(desk_.revealed.empty());  // nothing revealed when one path of the list is refused
}

TEST_F(PluginsTest, FilesRoundTripAsBytes) {
  const std::string path = root_ + "/home/data.bin";
  const std::string bytes("\x00\x01\xff\xfe text \n", 10);
  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", path}, {"data", base64_encode(bytes)}}).ok);
  auto r = call("plugin:fs|read_file", {{"path", path}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(json::parse(r.payload), json(base64_encode(bytes)));
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), bytes);
  EXPECT_EQ(call("plugin:fs|exists", {{"path", path}}).payload, "true");
  auto text = call("plugin:fs|read_text_file", {{"path", path}});
  EXPECT_FALSE(text.ok);  // not UTF-8
  auto missing = call("plugin:fs|read_file", {{"path", root_ + "/home/none"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.payload.find("(os error 2)"), std::string::npos);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(PluginsTest, TextFilesMustBeStrictUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "plain text\n", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "ab\xE4\xB8", false},
  };
  const std::string path = root_ + "/home/t.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    auto a = call("plugin:fs|read_text_file", {{"path", path}});
    EXPECT_EQ(a.ok, c.ok) << a.payload;
    if (c.ok) EXPECT_EQ(json::parse(a.payload), json(c.bytes));
    else EXPECT_EQ(a.payload, "failed to read file " + path + ": not valid UTF-8");
  }
}

TEST_F(PluginsTest, WritesGoThroughLinksKeepModesAndLeaveNoTemporaryFiles) {
  namespace fs = std::filesystem;
  const std::string home = root_ + "/home";
  const std::string target = home + "/target.txt";
  const std::string link = home + "/link.txt";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  fs::create_symlink(target, link);
  // The name the old writer always used: a link there must not redirect the write.
  const std::string outside = root_ + "/elsewhere/victim";
  std::ofstream(outside) << "untouched";
  fs::create_symlink(outside, target + ".marlune-tmp-" + std::to_string(::getpid()));

  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", link}, {"data", base64_encode("new")}}).ok);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(slurp(outside), "untouched");
  for (const auto& e : fs::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "target.txt" || name == "link.txt" || name.find("marlune-tmp") != std::string::npos) << name;
  }
}

TEST_F(PluginsTest, DanglingLinksAreFollowedOnlyInsideTheScope) {
  namespace fs = std::filesystem;
  const std::string home = root_ + "/home";
  fs::create_symlink(home + "/made-by-write", home + "/inside");
  fs::create_symlink(root_ + "/elsewhere/escaped", home + "/outward");
  fs::create_symlink(home + "/no-folder/x", home + "/into-nothing");

  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", home + "/inside"}, {"data", base64_encode("in")}}).ok);
  EXPECT_TRUE(fs::is_symlink(home + "/inside"));
  EXPECT_EQ(slurp(home + "/made-by-write"), "in");

  auto out = call("plugin:fs|write_file", {{"path", home + "/outward"}, {"data", base64_encode("x")}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload, "failed to write file " + home + "/outward: forbidden path: " + root_ + "/elsewhere/escaped");
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere/escaped"));

  // A write never makes folders, through a link or not.
  for (const std::string p : {home + "/into-nothing", home + "/none/file"}) {
    auto a = call("plugin:fs|write_file", {{"path", p}, {"data", base64_encode("x")}});
    EXPECT_FALSE(a.ok) << p;
    EXPECT_NE(a.payload.find("(os error 2)"), std::string::npos) << a.payload;
  }
  EXPECT_FALSE(fs::exists(home + "/no-folder"));
  EXPECT_FALSE(fs::exists(home + "/none"));
}

TEST_F(PluginsTest, PickerAnswersTakeTheShapeOfTheRequest) {
  struct Case {
    std::string op;
    json options;
    std::string answer;
    json want;
  };
  const Case cases[] = {
      {"open", {{"title", "导入"}, {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}}, "/h/a.json", "/h/a.json"},
      {"open", {{"multiple", true}}, "/h/a.json", json::array({"/h/a.json"})},
      {"open", json::object(), "", nullptr},
      {"save", {{"defaultPath", "jobs.json"}, {"multiple", true}}, "/h/out.json", "/h/out.json"},
      {"save", json::object(), "", nullptr},
  };
  for (const auto& c : cases) {
    desk_.answers = {c.answer};
    auto a = call("plugin:dialog|" + c.op, {{"options", c.options}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(json::parse(a.payload), c.want) << c.op << " " << c.options.dump();
  }
  ASSERT_EQ(desk_.picks.size(), 5u);
  EXPECT_EQ(desk_.picks[0].title, "导入");
  ASSERT_EQ(desk_.picks[0].filters.size(), 1u);
  EXPECT_EQ(desk_.picks[0].filters[0].extensions, std::vector<std::string>{"json"});
  EXPECT_TRUE(desk_.picks[3].save);
  EXPECT_FALSE(desk_.picks[3].multiple);
}

TEST_F(PluginsTest, APickedFileMayBeUsedOnlyByItsOwnOperation) {
  // Files outside the usual folders: what the user picks in a dialog is the
  // user's choice, for that kind of use and that exact file only.
  const std::string out = root_ + "/elsewhere/jobs.json";
  const std::string in = root_ + "/elsewhere/in.json";
  const std::string other = root_ + "/elsewhere/other.json";
  std::ofstream(in) << "{}";
  std::ofstream(other) << "{}";
  desk_.answers = {out, in, ""};
  ASSERT_TRUE(call("plugin:dialog|save", {{"options", {{"defaultPath", "jobs.json"}}}}).ok);
  ASSERT_TRUE(call("plugin:dialog|open", {{"options", json::object()}}).ok);
  ASSERT_TRUE(call("plugin:dialog|open", {{"options", json::object()}}).ok);  // cancelled

  struct Case {
    const char* what;
    std::string op;
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"write the saved file", "write_file", out, true},
      {"write it again, spelt another way", "write_file", root_ + "/elsewhere/./x/../jobs.json", true},
      {"read the opened file", "read_file", in, true},
      {"read it as text", "read_text_file", in, true},
      {"read the saved file", "read_file", out, false},
      {"write the opened file", "write_file", in, false},
      {"write a file next to the saved one", "write_file", other, false},
      {"read a file next to the opened one", "read_file", other, false},
      {"list the folder of a picked file", "read_dir", root_ + "/elsewhere", false},
      {"make a folder there", "mkdir", root_ + "/elsewhere/new", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json args = {{"path", c.path}};
    if (c.op == "write_file") args["data"] = base64_encode("[]");
    auto a = call("plugin:fs|" + c.op, args);
    EXPECT_EQ(a.ok, c.ok) << a.payload;
    if (!c.ok) EXPECT_EQ(a.payload, "forbidden path: " + c.path);
  }
  EXPECT_EQ(slurp(out), "[]");
  EXPECT_EQ(slurp(in), "{}");
  EXPECT_EQ(slurp(other), "{}");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/elsewhere/new"));
}

TEST_F(PluginsTest, APickedFileSwappedForALinkIsNoLongerThePick) {
  namespace fs = std::filesystem;
  const std::string out = root_ + "/elsewhere/jobs.json";
  const std::string victim = root_ + "/elsewhere/victim";
  std::ofstream(victim) << "untouched";
  desk_.answers = {out};
  ASSERT_TRUE(call("plugin:dialog|save", {{"options", json::object()}}).ok);
  fs::create_symlink(victim, out);
  auto a = call("plugin:fs|write_file", {{"path", out}, {"data", base64_encode("x")}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "forbidden path: " + out);
  EXPECT_EQ(slurp(victim), "untouched");
}

TEST_F(PluginsTest, GrantedDesktopOperationsReachTheDesktop) {
  const std::string home = root_ + "/home";
  EXPECT_TRUE(call("plugin:shell|open", {{"path", "http://127.0.0.1:18789/#token=x"}}).ok);
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "mailto:a@b.c"}, {"with", nullptr}}).ok);
  EXPECT_TRUE(call("plugin:opener|open_path", {{"path", home + "/.brimhold/.."}}).ok);
  EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"paths", {home}}}).ok);
  EXPECT_EQ(desk_.opened, (std::vector<std::string>{"http://127.0.0.1:18789/#token=x", "mailto:a@b.c", home}));
  EXPECT_EQ(desk_.revealed, std::vector<std::string>{home});
  EXPECT_TRUE(call("plugin:event|emit", {{"event", "x"}, {"payload", {{"a", 1}}}}).ok);
  ASSERT_EQ(desk_.events.size(), 1u);
  EXPECT_EQ(desk_.events[0].second, R"({"a":1})");
  EXPECT_TRUE(call("plugin:notification|notify", {{"options", {{"title", "Marlune"}, {"body", "完成"}}}}).ok);
  EXPECT_EQ(desk_.notes, std::vector<std::string>{"Marlune|完成"});
  EXPECT_TRUE(call("plugin:process|exit", {{"code", 7}}).ok);
  EXPECT_EQ(desk_.exit_code, 7);
}

TEST(Base64, RoundTripsAndRejectsJunk) {
  struct Case {
    std::string_view plain, encoded;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {std::string_view("\0\xff", 2), "AP8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto d = base64_decode(c.encoded);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, c.plain);
  }
  for (std::string_view bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) EXPECT_FALSE(base64_decode(bad).ok()) << bad;
}

TEST(PageApi, PluginsAppearInRegistrationOrderWithTheToken) {
  auto s = page_api_script({"shell", "fs", "process", "notification", "dialog", "opener"}, "tok\"en");
  std::vector<size_t> at;
  for (auto name : {"api.shell", "api.fs", "api.process", "api.notification", "api.dialog", "api.opener"}) {
    at.push_back(s.find(name));
    EXPECT_NE(at.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_NE(s.find(R"(var token = "tok\"en";)"), std::string::npos);
  EXPECT_EQ(page_api_script({"fs"}, "t").find("api.dialog"), std::string::npos);
}

TEST(PageApi, EventBatchesKeepTheirOrder) {
  auto s = events_script({{"chat-event", R"({"state":"delta"})"}, {"a\"b", "1"}});
  auto first = s.find(R"(i.emit("chat-event",{"state":"delta"});)");
  auto second = s.find(R"(i.emit("a\"b",1);)");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace marlune::shell
