// The environment-driven hook that end-to-end runs use to hide the machine's
// own tools from the runner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/process.hpp"

namespace marlune::process {
namespace {

class ToolRootHook : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("MARLUNE_TEST_TOOL_ROOT");
    set_locations_for_tests(std::nullopt);
  }
};

TEST_F(ToolRootHook, OnlyAnAbsoluteRootMovesTheFixedFolders) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"/tmp/marlune-tools", "/tmp/marlune-tools"},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"relative/root", std::nullopt},
  };
  for (const auto& c : cases) {
    set_locations_for_tests(std::nullopt);
    if (c.value)
      ::setenv("MARLUNE_TEST_TOOL_ROOT", c.value, 1);
    else
      ::unsetenv("MARLUNE_TEST_TOOL_ROOT");
    EXPECT_EQ(apply_test_locations_from_env(), c.root) << (c.value ? c.value : "(unset)");
    const std::string path = build_extended_path();
    const std::string first = path.substr(0, path.find(':'));
    EXPECT_EQ(first, c.root.value_or("") + "/opt/homebrew/bin") << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace marlune::process
