#include "commands/agents/delete.hpp"

#include "commands/agents/cleanup.hpp"
#include "core/log.hpp"
#include "gateway/paths.hpp"

namespace marlune::agents {

namespace {

constexpr std::string_view kLog = "marlune::commands::agents";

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
  if (!written) return written;

  if (p.deleteFiles && deleted) {
    const std::string home = gateway::get_gateway_home();
    if (deleted->record.workspace) {
      remove_agent_folder(*deleted->record.workspace, home, deleted->other_workspaces,
                          "[智能体管理] 删除工作区目录失败: ");
    }
    if (single_component(p.agentId)) {
      remove_agent_folder(home + "/agents/" + p.agentId, home, deleted->other_workspaces,
                          "[智能体管理] 删除智能体目录失败: ");
    }
  }
  log::info(kLog, "[智能体管理] ✓ 智能体 {} 已删除", p.agentId);
  return {};
}

}  // namespace marlune::agents
