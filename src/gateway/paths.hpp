#pragma once
// Where the gateway keeps its files.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlune::gateway {

// "<home>/.brimhold", or the literal "~/.brimhold" without a home folder.
std::string get_gateway_home();
std::string get_config_file_path();
std::string join_config_file_path();
std::string get_env_file_path();

// ---------------------------------------------------------------------------
// Agent workspaces

// The id of the agent the gateway ships with.
inline constexpr std::string_view kBuiltinAgentId = "default";

// "<gateway folder>/workspace-<id>", joined as text; the id is not cleaned,
// so callers refuse ids holding "/" that come from outside.
std::string get_agent_workspace_dir(std::string_view id);
// "<gateway folder>/workspace": the built-in agent's folder unless its entry
// names another.
std::string get_default_workspace_dir();

// The folder a workspace text names, for every command that touches files in
// a workspace (agents, their skills and the built-in agent alike): "~" and
// "~/..." are the home folder, an absolute path stays as it is. Anything else
// (a relative path, "~user/...", an empty text, "~" without a home folder) is
// refused with a text saying so: it would land in whatever folder the
// program happens to run in, which is never what the user meant.
Result<std::string> resolve_workspace_dir(std::string_view text);

// The folder of one agent's workspace: the workspace text stored for it
// resolved as above, else the default folder for its id ("<gateway
// folder>/workspace" for the built-in agent, "<gateway
// folder>/workspace-<id>" for any other).
Result<std::string> agent_workspace_folder(std::string_view id, const std::optional<std::string>& stored);
// Every write into the gateway folder comes through here first, whichever
// command happens to be the first one in a fresh home: the folder holds the
// gateway token and credentials, so a missing one is created 0700. An
// existing one keeps the mode its owner gave it. Errors are os_error_text.
Status ensure_gateway_home();
// Creates `dir` and its missing parents (`mode` for the ones it makes); when
// `dir` lies inside the gateway folder, a missing gateway folder is made
// first, as ensure_gateway_home does.
Status create_gateway_dirs(const std::string& dir, mode_t mode = 0777);

}  // namespace marlune::gateway
