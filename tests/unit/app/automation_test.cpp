// The automated run's wiring: each test hook's variable reaches its feature.
#include "app/automation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "commands/installer/installer.hpp"
#include "commands/skills/skill_files.hpp"
#include "commands/updater/updater.hpp"
#include "core/process.hpp"
#include "gateway/address.hpp"

namespace marlune::app {
namespace {

constexpr const char* kHookVariables[] = {
    "MARLUNE_GATEWAY_PORT",       "MARLUNE_TEST_SCRIPT_PATH",   "MARLUNE_TEST_SYSROOT",
    "MARLUNE_TEST_PROBE_ROOT",    "MARLUNE_TEST_TOOL_ROOT",     "MARLUNE_BUNDLED_SKILLS_DIR",
    "MARLUNE_TEST_RELEASE_API",
};

class AutomationHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kHookVariables) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt, so TearDown unsets it again rather than leave it
      // set to an empty string.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    // Clears any override an earlier test left, so each test starts from the features' own
    // defaults.
    reset_hooks();
  }
  void TearDown() override {
    // Overrides are cleared first, because restoring the variables alone would not undo overrides
    // already applied.
    reset_hooks();
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Passing nullopt to each feature's test setter returns it to its built-in behaviour; the case
  // loop also calls this before each case, so one case's override cannot leak into the next.
  static void reset_hooks() {
    gateway::set_gateway_port_for_tests(std::nullopt);
    installer::set_sandbox_for_tests(std::nullopt);
    process::set_locations_for_tests(std::nullopt);
    skills::set_bundled_skills_dir_override(std::nullopt);
    updater::set_net_settings_for_tests(std::nullopt);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(AutomationHooks, EachVariableReachesItsFeature) {
  struct Case {
    const char* variable;
    const char* value;
    std::function<std::string()> observe;
    std::string expected;
  };
  const Case cases[] = {
      {"MARLUNE_GATEWAY_PORT", "40123", [] { return std::to_string(gateway::gateway_port()); }, "40123"},
      {"MARLUNE_TEST_SCRIPT_PATH", "/tmp/marlune-fake-bin",
       [] {
         const std::string script = installer::unix_gateway_script();
         // Only the script's first line is compared: the PATH export built from the variable, e.g.
         // "export PATH='/tmp/marlune-fake-bin'".
         return script.substr(0, script.find('\n'));
       },
       "export PATH='/tmp/marlune-fake-bin'"},
      {"MARLUNE_TEST_TOOL_ROOT", "/tmp/marlune-tools",
       [] {
         const std::string path = process::build_extended_path();
         // The first PATH entry is the tool root followed by /opt/homebrew/bin, so
         // "/tmp/marlune-tools" gives "/tmp/marlune-tools/opt/homebrew/bin".
         return path.substr(0, path.find(':'));
       },
       "/tmp/marlune-tools/opt/homebrew/bin"},
      {"MARLUNE_BUNDLED_SKILLS_DIR", "/tmp/marlune-skills", [] { return skills::bundled_skills_dir(); },
       "/tmp/marlune-skills"},
      {"MARLUNE_TEST_RELEASE_API", "http://127.0.0.1:9/",
       [] {
         const auto s = updater::net_settings();
         return s.api_root + (s.offline ? " offline" : " online");
       },
       "http://127.0.0.1:9 online"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    reset_hooks();
    ::setenv(c.variable, c.value, 1);
    apply_test_hooks_from_env();
    EXPECT_EQ(c.observe(), c.expected);
    ::unsetenv(c.variable);
  }
}

// With every hook variable cleared by SetUp, the update check is offline and the port falls back
// to gateway::kGatewayPort.
TEST_F(AutomationHooks, WithoutAFeedTheUpdateCheckStaysOffTheNetwork) {
  apply_test_hooks_from_env();
  EXPECT_TRUE(updater::net_settings().offline);
  EXPECT_EQ(gateway::gateway_port(), gateway::kGatewayPort);
}

}  // namespace
}  // namespace marlune::app
