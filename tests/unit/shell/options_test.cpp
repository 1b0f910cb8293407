#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/shell.hpp"

namespace marlune::shell {
namespace {

TEST(RunOptions, TestHooksOnlyWithAutomation) {
  struct Case {
    std::vector<std::string> args;
    bool automation;
    std::string picker, open_log;  // what the options and the environment keep
  };
  const Case cases[] = {
      {{"marlune"}, false, "", ""},
      {{"marlune", "--automation"}, true, "/tmp/answers", "/tmp/open.log"},
      {{"marlune", "--automation=yes"}, false, "", ""},
      {{"marlune", "extra", "--automation"}, true, "/tmp/answers", "/tmp/open.log"},
  };
  for (const auto& c : cases) {
    setenv("MARLUNE_PICKER_ANSWERS", "/tmp/answers", 1);
    setenv("MARLUNE_OPEN_LOG", "/tmp/open.log", 1);
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    auto o = RunOptions::from(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(o.automation, c.automation) << c.args.back();
    EXPECT_EQ(o.picker_answers, c.picker);
    EXPECT_EQ(o.open_log, c.open_log);
    const char* env_log = std::getenv("MARLUNE_OPEN_LOG");
    EXPECT_EQ(env_log ? std::string(env_log) : std::string(), c.open_log);
    EXPECT_EQ(std::getenv("MARLUNE_PICKER_ANSWERS") != nullptr, c.automation);
  }
  unsetenv("MARLUNE_PICKER_ANSWERS");
  unsetenv("MARLUNE_OPEN_LOG");
}

TEST(RunOptions, TestCommandsNeedExactlyOne) {
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"true", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.value) setenv("MARLUNE_TEST_COMMANDS", c.value, 1);
    else unsetenv("MARLUNE_TEST_COMMANDS");
    char name[] = "marlune";
    char* argv[] = {name};
    EXPECT_EQ(RunOptions::from(1, argv).test_commands, c.enabled) << (c.value ? c.value : "unset");
  }
  unsetenv("MARLUNE_TEST_COMMANDS");
}

}  // namespace
}  // namespace marlune::shell
