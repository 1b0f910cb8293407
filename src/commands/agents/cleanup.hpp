#pragma once
// Removing a deleted agent's folders without touching anything another agent,
// the gateway itself or the user still needs.
#include <string>
#include <vector>

namespace marlune::agents {

enum class FolderRemoval {
  Missing,    // nothing at the path
  RemoveAll,  // the agent's alone: removed with everything below it
  Keep,       // anything else: left untouched, with a warning
};

struct RemovalPlan {
  FolderRemoval action = FolderRemoval::Missing;
  std::string reason;  // why a folder is kept, for the warning
};

// An agent's workspace goes only when its real path (links followed, ".."
// resolved) is a direct child of the gateway folder named "workspace-...",
// and no other workspace (`other_workspaces`, already resolved) lies in it,
// holds it or is it. Everything else may be the gateway's own data, another
// agent's, or the user's files outside.
RemovalPlan plan_workspace_removal(const std::string& folder, const std::string& gateway_home,
                                   const std::vector<std::string>& other_workspaces);
// The agent's own folder under "<gateway folder>/agents": it goes when it
// really lies inside the gateway folder and no folder another agent uses (a
// workspace, an agentDir, the agents/<id> of a remaining entry) lies in it,
// holds it or is it. Callers pass all of those as `other_workspaces`.
RemovalPlan plan_agent_dir_removal(const std::string& folder, const std::string& gateway_home,
                                   const std::vector<std::string>& other_workspaces);

// Carries a plan out. A kept folder is logged at warn; a failed removal is
// logged at warn with `failure_prefix` ("[智能体管理] 删除工作区目录失败: "
// and the like). Neither stops the caller.
void remove_agent_folder(const std::string& folder, const RemovalPlan& plan, const char* failure_prefix);

}  // namespace marlune::agents
