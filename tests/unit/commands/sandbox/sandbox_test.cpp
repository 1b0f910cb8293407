/*
 * Exercises the sandbox settings commands inside the RunnerEnv fixture, which supplies the home
 * directory held in home_. Each test creates, damages or removes the settings file under that
 * home. It then calls a command through a helper that wraps JSON arguments in command::Args, and
 * compares the reply text exactly. Reads fall back to the kDefaults text whenever the file is
 * absent or rejected. Saves must round-trip through the reader. Failure cases check only the
 * leading part of the error text.
 */
#include "commands/sandbox/sandbox.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "unit/core/runner_env.hpp"

namespace marlune::sandbox {
namespace {

using marlune::testing::read_text;
using marlune::testing::write_text;
namespace stdfs = std::filesystem;
using J = nlohmann::json;

// The compact text every read returns when nothing usable is stored; the fields come in the order
// mode, scope, workspace_access.
constexpr const char* kDefaults = R"({"mode":"off","scope":"session","workspace_access":"none"})";

class SandboxTest : public marlune::testing::RunnerEnv {
 protected:
  // Recomputed on each call, so it always follows the fixture's current home_.
  std::string file() const { return home_ + "/.brimhold/sandbox.json"; }
  // Takes a plain function pointer, so any command with the (const Args&) signature can be called
  // under its name; args defaults to an empty object.
  static command::Reply call(command::Reply (*fn)(const command::Args&), const char* name, J args = J::object()) {
    return fn(command::Args(name, std::move(args)));
  }
};

TEST_F(SandboxTest, ReadingTheSettingsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string expected;  // the answer
  };
  // A partial object fills the missing fields from the defaults, and a two-element array maps by
  // position to mode then scope. Any rejected value, duplicate key, trailing text, extra array
  // element or bare number drops the whole file back to kDefaults. The valid parts of a rejected
  // file are not kept.
  const Case cases[] = {
      {"no file", std::nullopt, kDefaults},
      {"only mode", R"({"mode": "all"})", R"({"mode":"all","scope":"session","workspace_access":"none"})"},
      {"array form, two values", R"(["non-main", "shared"])",
       R"({"mode":"non-main","scope":"shared","workspace_access":"none"})"},
      {"unknown keys ignored", R"({"workspace_access": "ro", "extra": 1})",
       R"({"mode":"off","scope":"session","workspace_access":"ro"})"},
      {"unknown value gives full defaults", R"({"mode": "sometimes", "scope": "agent"})", kDefaults},
      {"case matters", R"({"mode": "ALL"})", kDefaults},
      {"duplicate key gives defaults", R"({"scope": "agent", "mode": "all", "mode": "off"})", kDefaults},
      {"not JSON", "mode = all", kDefaults},
      {"trailing text", R"({"mode": "all"} x)", kDefaults},
      {"too many values", R"(["all", "agent", "rw", "rw"])", kDefaults},
      {"another type", "5", kDefaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder before every case keeps one case's file from reaching the next.
    stdfs::remove_all(home_ + "/.brimhold");
    if (c.content) write_text(file(), *c.content);
    auto r = call(&get_sandbox_config, "get_sandbox_config");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.expected);
    // A read that finds no file must not create the folder as a side effect.
    if (!c.content) {
      EXPECT_FALSE(stdfs::exists(home_ + "/.brimhold"));
    }
  }
}

// A save answers with the JSON text null. It writes the object indented by two spaces with no
// trailing newline, and leaves the folder at mode 0700.
TEST_F(SandboxTest, SaveWritesThePrettyFormAndReadsBack) {
  auto saved = call(&save_sandbox_config, "save_sandbox_config",
                    {{"config", {{"mode", "all"}, {"scope", "agent"}, {"workspace_access", "rw"}}}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "null");
  EXPECT_EQ(read_text(file()), "{\n  \"mode\": \"all\",\n  \"scope\": \"agent\",\n  \"workspace_access\": \"rw\"\n}");
  EXPECT_EQ(marlune::testing::file_mode(home_ + "/.brimhold"), 0700u);
  EXPECT_EQ(*call(&get_sandbox_config, "get_sandbox_config"),
            R"({"mode":"all","scope":"agent","workspace_access":"rw"})");

  // A value the reader refuses never reaches the file.
  auto refused = call(&save_sandbox_config, "save_sandbox_config", {{"config", {{"mode", "ALL"}}}});
  // The refusal text quotes the rejected value and lists the three accepted modes in order.
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("unknown variant `ALL`, expected one of `off`, `non-main`, `all`"), std::string::npos)
      << refused.error();
  // The file must stay byte for byte as the first save left it.
  EXPECT_EQ(read_text(file()), "{\n  \"mode\": \"all\",\n  \"scope\": \"agent\",\n  \"workspace_access\": \"rw\"\n}");
}

// Each case breaks the environment one way through prepare, then checks only the error's prefix
// with rfind at position 0. This is because the directory and write failures end with OS-specific
// text.
TEST_F(SandboxTest, FailureTexts) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& home);
    bool save;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"read without a home", [](const std::string&) { ::unsetenv("HOME"); }, false, "无法获取用户主目录"},
      {"save without a home", [](const std::string&) { ::unsetenv("HOME"); }, true, "无法获取用户主目录"},
      {"unreadable file", [](const std::string& h) { stdfs::create_directories(h + "/.brimhold/sandbox.json"); },
       false, "读取沙箱配置失败: Is a directory (os error 21)"},
      // Bytes that are not UTF-8 are a read failure, not a damaged file.
      {"file not UTF-8", [](const std::string& h) { write_text(h + "/.brimhold/sandbox.json", "{\"mode\": \"\xff\"}"); },
       false, "读取沙箱配置失败: stream did not contain valid UTF-8"},
      {"folder cannot be made", [](const std::string& h) { write_text(h + "/.brimhold", "a file"); }, true,
       "创建配置目录失败: "},
      {"file cannot be written", [](const std::string& h) { stdfs::create_directories(h + "/.brimhold/sandbox.json/x"); },
       true, "保存沙箱配置失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("HOME", home_.c_str(), 1);
    stdfs::remove_all(home_ + "/.brimhold");
    c.prepare(home_);
    // The save cases pass an empty config object, so the failure comes from the environment and
    // not from validation.
    auto r = c.save ? call(&save_sandbox_config, "save_sandbox_config", {{"config", J::object()}})
                    : call(&get_sandbox_config, "get_sandbox_config");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
}

// Validation answers valid with empty errors and warnings for every config tried: an empty object,
// an array and a partial object. Status reports mode off even though the file stores mode all, and
// reports no docker.
TEST_F(SandboxTest, ValidationAndStatusAreFixed) {
  const J configs[] = {J::object(), J::array({"all"}), {{"mode", "non-main"}, {"workspace_access", "ro"}}};
  for (const auto& config : configs) {
    auto r = call(&validate_sandbox_config_cmd, "validate_sandbox_config_cmd", {{"config", config}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, R"({"valid":true,"errors":[],"warnings":[]})");
  }
  write_text(file(), R"({"mode": "all"})");
  EXPECT_EQ(*call(&get_sandbox_status, "get_sandbox_status"),
            R"({"enabled":false,"mode":"off","docker_available":false,"docker_version":null,"running_containers":0})");
}

}  // namespace
}  // namespace marlune::sandbox
