#include "gateway/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "unit/core/runner_env.hpp"

namespace marlune::gateway {
namespace {

class WorkspacePaths : public marlune::testing::RunnerEnv {};

// The one rule for workspace texts: "~" and "~/..." under the home folder, an
// absolute path as it stands, everything else refused by name.
TEST_F(WorkspacePaths, ResolvesHomeAndAbsoluteAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* home;  // HOME for the case; nullptr for none at all
    std::string text;
    std::optional<std::string> folder;  // nothing: refused
  };
  const std::string h = home_;
  const Case cases[] = {
      {"the dialog's example", h.c_str(), "~/.brimhold/workspace-my-agent", h + "/.brimhold/workspace-my-agent"},
      {"the home folder itself", h.c_str(), "~", h},
      {"the home folder with a slash", h.c_str(), "~/", h + "/"},
      {"an absolute path", h.c_str(), "/srv/agents/a", "/srv/agents/a"},
      {"an absolute path holding a tilde", h.c_str(), "/srv/~/a", "/srv/~/a"},
      {"a relative path", h.c_str(), "agents/a", std::nullopt},
      {"a dotted relative path", h.c_str(), "./a", std::nullopt},
      {"a parent-relative path", h.c_str(), "../a", std::nullopt},
      {"another user's home", h.c_str(), "~bob/a", std::nullopt},
      {"a tilde inside a name", h.c_str(), "x~/a", std::nullopt},
      {"an empty text", h.c_str(), "", std::nullopt},
      {"a blank", h.c_str(), " /a", std::nullopt},
      {"no home folder", nullptr, "~/.brimhold/workspace-1", std::nullopt},
      {"a relative home folder", "rel-home", "~/ws", std::nullopt},
      {"an absolute path without a home folder", nullptr, "/srv/a", "/srv/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) {
      ::setenv("HOME", c.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    const auto got = resolve_workspace_dir(c.text);
    if (c.folder) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.folder);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error(), "工作区目录 \"" + c.text +
                                 "\" 无效: 请填写绝对路径或以 ~/ 开头的路径，例如 ~/.brimhold/workspace-my-agent");
    }
  }
}

// An agent without a stored workspace gets its default folder; the built-in
// agent's is the gateway's "workspace" folder.
TEST_F(WorkspacePaths, AgentFolders) {
  struct Case {
    const char* id;
    std::optional<std::string> stored;
    std::optional<std::string> folder;
  };
  const std::string gw = home_ + "/.brimhold";
  const Case cases[] = {
      {"12345", std::nullopt, gw + "/workspace-12345"},
      {"default", std::nullopt, gw + "/workspace"},
      {"default", std::string("~/mine"), home_ + "/mine"},
      {"7", std::string("/abs/ws"), std::string("/abs/ws")},
      {"7", std::string("rel/ws"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.stored.value_or("(none)"));
    const auto got = agent_workspace_folder(c.id, c.stored);
    ASSERT_EQ(got.ok(), c.folder.has_value());
    if (c.folder) EXPECT_EQ(*got, *c.folder);
  }
}

}  // namespace
}  // namespace marlune::gateway
