#pragma once
// Removing a deleted agent's folders without touching anything another agent
// or the gateway itself still needs.
#include <string>
#include <vector>

namespace marlune::agents {

enum class FolderRemoval {
  Missing,     // nothing at the path
  RemoveAll,   // strictly inside the gateway folder and used by no one else
  FilesOnly,   // outside the gateway folder: the five workspace files only
  Keep,        // the gateway folder itself, or shared with another agent
};

// Decides by real paths (links followed, ".." resolved).
FolderRemoval plan_folder_removal(const std::string& folder, const std::string& gateway_home,
                                  const std::vector<std::string>& other_workspaces);

// Carries the plan out. Failures and refusals are logged at warn with
// `failure_text` ("[智能体管理] 删除工作区目录失败: {}" and the like) and
// never stop the caller.
void remove_agent_folder(const std::string& folder, const std::string& gateway_home,
                         const std::vector<std::string>& other_workspaces, const char* failure_prefix);

}  // namespace marlune::agents
