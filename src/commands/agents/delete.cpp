/*
 * Deletes an agent in two stages. First the given edit function removes its entry and captures
 * what was deleted. Only if that write succeeds, and deleteFiles is set, are its workspace and its
 * folder under the gateway home removed, each through a removal plan that is also given the
 * folders the remaining agents still use.
 */
#include "commands/agents/delete.hpp"

#include "commands/agents/cleanup.hpp"
#include "core/log.hpp"
#include "gateway/paths.hpp"

namespace marlune::agents {

namespace {

constexpr std::string_view kLog = "marlune::commands::agents";

// Rejects ids such as "..", "a/b" or one holding NUL, so home + "/agents/" + id stays one level
// below agents.
bool single_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

Status delete_agent_and_folders(const DeleteAgentParams& p, EditFn edit) {
  log::info(kLog, "[智能体管理] 删除智能体: {}", p.agentId);
  if (p.agentId == kBuiltinAgentId) return err("内置智能体不能删除");

  std::optional<DeletedAgent> deleted;
  Status written = edit([&](json::Value& doc) -> Status {
    auto d = apply_delete_agent(doc, p.agentId);
    if (!d) return std::move(d).take_err();
    deleted = std::move(*d);
    return {};
  });
  // A failed write returns here, before any folder is touched.
  if (!written) return written;

  if (p.deleteFiles && deleted) {
    const std::string home = gateway::get_gateway_home();
    // Only the folders that can be reached count as used by someone else; a
    // relative text names no folder of ours.
    std::vector<std::string> others;
    for (const auto* texts : {&deleted->other_workspaces, &deleted->other_agent_dirs}) {
      for (const auto& text : *texts) {
        if (auto folder = gateway::resolve_workspace_dir(text)) others.push_back(std::move(*folder));
      }
    }
    if (const auto& text = deleted->record.workspace) {
      if (auto folder = gateway::resolve_workspace_dir(*text)) {
        remove_agent_folder(*folder, plan_workspace_removal(*folder, home, others),
                            "[智能体管理] 删除工作区目录失败: ");
      } else {
        // A workspace text that resolves to no folder, such as a relative path, is left in place
        // and only logged.
        log::warn(kLog, "[智能体管理] 已保留工作区 {}: {}", *text, folder.error());
      }
    }
    if (single_component(p.agentId)) {
      const std::string own = home + "/agents/" + p.agentId;
      remove_agent_folder(own, plan_agent_dir_removal(own, home, others), "[智能体管理] 删除智能体目录失败: ");
    }
  }
  log::info(kLog, "[智能体管理] ✓ 智能体 {} 已删除", p.agentId);
  return {};
}

}  // namespace marlune::agents
