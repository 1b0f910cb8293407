// The built-in agent ("default"): its listing, its workspace files and its
// skills, for the built-in agents panel (module `topAgent`).
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "commands/agents/agent_list.hpp"
#include "commands/agents/agents.hpp"
#include "commands/agents/editing.hpp"
#include "commands/agents/workspace.hpp"
#include "core/log.hpp"
#include "gateway/paths.hpp"
#include "gateway/store.hpp"

namespace marlune::agents {

namespace {

constexpr std::string_view kLog = "marlune::commands::topAgent";

// Passed to list_workspace_files as its callback for read failures, so those failures are logged
// under this file's target.
void warn_read(std::string_view file, std::string_view error) {
  log::warn(kLog, "[内置智能体管理] 读取文件 {} 失败: {}", file, error);
}

// Missing files are made from the templates; a failure shows up later, when
// the same folder is read or written.
void ensure_default_workspace_files(const std::string& folder) {
  (void)create_workspace_files(folder, "默认助手", std::string("\U0001F916"));
}

// Reads the gateway document, takes the built-in agent's stored workspace text or the default
// folder, and resolves it to a folder. A failure to read the config or to resolve the folder comes
// back as the error.
Result<std::string> builtin_folder() {
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  return gateway::resolve_workspace_dir(builtin_workspace_dir(read_agent_list(*doc)));
}

// Decodes skillId before agentId, so a call missing both reports skillId. The pair comes back
// skill first.
Result<std::pair<std::string, std::string>> skill_args(const command::Args& args) {
  auto skill = args.get<std::string>("skillId");
  if (!skill) return std::move(skill).take_err();
  auto agent = args.get<std::string>("agentId");
  if (!agent) return std::move(agent).take_err();
  return std::make_pair(std::move(*skill), std::move(*agent));
}

}  // namespace

// Answers with the object build_builtin_agents makes from the gateway document, after filling the
// default workspace with its template files.
command::Reply get_builtin_agents(const command::Args&) {
  log::info(kLog, "[内置智能体管理] 获取内置智能体列表...");
  auto doc = gateway::read_gateway_config();
  // A config that cannot be read stops the call before any folder is touched.
  if (!doc) return std::move(doc).take_err();
  // Without a home folder the default folder names none; nothing is made then.
  if (auto folder = gateway::resolve_workspace_dir(get_default_workspace_dir())) ensure_default_workspace_files(*folder);
  json::Ordered out = build_builtin_agents(*doc);
  log::info(kLog, "[内置智能体管理] ✓ 返回 {} 个内置智能体", out["agents"].size());
  return command::answer_json(out);
}

command::Reply get_builtin_agent_workspace_files(const command::Args& args) {
  auto id = args.get<std::string>("agentId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[内置智能体管理] 获取内置智能体工作区文件: {}", *id);
  // The id is checked first, so a wrong id makes no files.
  if (auto ok = check_builtin_id(*id); !ok) return std::move(ok).take_err();
  auto folder = builtin_folder();
  if (!folder) return std::move(folder).take_err();
  // Template files are made before listing, so a fresh folder lists them rather than nothing.
  ensure_default_workspace_files(*folder);
  // The resolved folder is also passed as the workspace text to show, whereas the agents page
  // shows the text as stored.
  json::Ordered out = list_workspace_files(*folder, *folder, &warn_read);
  log::info(kLog, "[内置智能体管理] ✓ 返回 {} 个工作区文件", out["files"].size());
  return command::answer_json(out);
}

command::Reply save_builtin_agent_workspace_file(const command::Args& args) {
  auto params = args.get<SaveWorkspaceFileParams>("params");
  if (!params) return std::move(params).take_err();
  const SaveWorkspaceFileParams& p = *params;
  log::info(kLog, "[内置智能体管理] 保存内置智能体工作区文件: {} - {}", p.agentId, p.filename);
  if (auto ok = check_builtin_id(p.agentId); !ok) return std::move(ok).take_err();
  // The file name is checked before the config is read or any template is made. A rejected name
  // answers with the name appended to the error.
  if (!is_workspace_file_name(p.filename)) return err("无效的文件名: " + p.filename);
  auto folder = builtin_folder();
  if (!folder) return std::move(folder).take_err();
  ensure_default_workspace_files(*folder);
  if (auto saved = save_workspace_file(*folder, p.filename, p.content); !saved) return std::move(saved).take_err();
  log::info(kLog, "[内置智能体管理] ✓ 文件 {} 已保存", p.filename);
  return command::answer_text(fmt::format("文件 {} 已保存", p.filename));
}

command::Reply get_builtin_agent_skills(const command::Args& args) {
  auto id = args.get<std::string>("agentId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[内置智能体管理] 获取内置智能体技能: {}", *id);
  if (auto ok = check_builtin_id(*id); !ok) return std::move(ok).take_err();
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  const auto records = read_agent_list(*doc);
  std::vector<std::string> skills;
  // When there is no built-in entry, or the list fails to decode as a whole, the answer is an
  // empty array rather than an error.
  if (auto i = find_agent_index(records, kBuiltinAgentId)) skills = records[*i].skills;
  log::info(kLog, "[内置智能体管理] ✓ 智能体 {} 有 {} 个技能", *id, skills.size());
  return command::answer_json(json::Value(skills));
}

command::Reply assign_skill_to_builtin_agent(const command::Args& args) {
  auto a = skill_args(args);
  if (!a) return std::move(a).take_err();
  const auto& [skill, agent] = *a;
  log::info(kLog, "[内置智能体管理] 分配技能 {} 到内置智能体 {}", skill, agent);
  if (auto ok = check_builtin_id(agent); !ok) return std::move(ok).take_err();
  // The edit runs on the document that edit_gateway_config supplies, and an error from
  // apply_assign_builtin_skill fails the whole call.
  Status done = gateway::edit_gateway_config([&, &skill = skill](json::Value& doc) { return apply_assign_builtin_skill(doc, skill); });
  if (!done) return std::move(done).take_err();
  log::info(kLog, "[内置智能体管理] ✓ 技能 {} 已分配给智能体 {}", skill, agent);
  return command::answer_text(fmt::format("技能 {} 已分配给智能体 {}", skill, agent));
}

command::Reply remove_skill_from_builtin_agent(const command::Args& args) {
  auto a = skill_args(args);
  if (!a) return std::move(a).take_err();
  const auto& [skill, agent] = *a;
  log::info(kLog, "[内置智能体管理] 从内置智能体 {} 移除技能 {}", agent, skill);
  if (auto ok = check_builtin_id(agent); !ok) return std::move(ok).take_err();
  // The body always returns success, so only edit_gateway_config itself can make this call fail.
  Status done = gateway::edit_gateway_config([&, &skill = skill](json::Value& doc) -> Status {
    apply_remove_builtin_skill(doc, skill);
    return {};
  });
  if (!done) return std::move(done).take_err();
  log::info(kLog, "[内置智能体管理] ✓ 技能 {} 已从智能体 {} 移除", skill, agent);
  return command::answer_text(fmt::format("技能 {} 已从智能体 {} 移除", skill, agent));
}

}  // namespace marlune::agents
