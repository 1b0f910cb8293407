// The agent commands of the agents page: list, lookup, creation, update,
// deletion, the default agent, channel bindings and workspace files.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <utility>

#include "commands/agents/agent_list.hpp"
#include "commands/agents/agents.hpp"
#include "commands/agents/cleanup.hpp"
#include "commands/agents/delete.hpp"
#include "commands/agents/editing.hpp"
#include "commands/agents/workspace.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/timefmt.hpp"
#include "gateway/paths.hpp"
#include "gateway/store.hpp"

namespace marlune::agents {

namespace {

constexpr std::string_view kLog = "marlune::commands::agents";

void warn_read(std::string_view file, std::string_view error) {
  log::warn(kLog, "[智能体管理] 读取文件 {} 失败: {}", file, error);
}

// The workspace of a listed agent, for the two file commands: the text as
// stored, and the folder it names.
struct ListedWorkspace {
  std::string stored;
  std::string folder;
};
Result<ListedWorkspace> listed_workspace(const json::Value& doc, const std::string& id) {
  const auto records = read_agent_list(doc);
  const auto i = find_agent_index(records, id);
  if (!i) return err(agent_not_found(id));
  // An empty folder text would name files at the root of the file system.
  if (!records[*i].workspace || records[*i].workspace->empty()) {
    return err(fmt::format("智能体 \"{}\" 没有工作区", id));
  }
  auto folder = gateway::resolve_workspace_dir(*records[*i].workspace);
  if (!folder) return std::move(folder).take_err();
  return ListedWorkspace{*records[*i].workspace, std::move(*folder)};
}

std::string now_stamp() { return timefmt::stamp(timefmt::Clock::now()); }

}  // namespace

command::Reply get_agents_list(const command::Args&) {
  log::info(kLog, "[智能体管理] 获取智能体列表...");
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  json::Ordered out = build_agents_list(*doc);
  log::info(kLog, "[智能体管理] ✓ 返回 {} 个智能体", out["agents"].size());
  return command::answer_json(out);
}

command::Reply get_agent_by_id(const command::Args& args) {
  auto id = args.get<std::string>("agentId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[智能体管理] 获取智能体详情: {}", *id);
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  auto entry = build_agent_by_id(*doc, *id);
  if (!entry) return std::move(entry).take_err();
  return command::answer_record(*entry);
}

command::Reply create_agent(const command::Args& args) {
  auto params = args.get<CreateAgentParams>("params");
  if (!params) return std::move(params).take_err();
  const CreateAgentParams& p = *params;
  log::info(kLog, "[智能体管理] 创建智能体: {}", p.name);
  if (p.workspace) {
    if (auto usable = gateway::resolve_workspace_dir(*p.workspace); !usable) return std::move(usable).take_err();
  }

  AgentListEntry answer;
  Status done = gateway::edit_gateway_config([&](json::Value& doc) -> Status {
    const std::string id = draw_unused_agent_id(doc, &generate_agent_id);
    // The entry keeps the text as given ("~/..." included); the files go to
    // the folder it names.
    const std::string folder = p.workspace ? *p.workspace : get_agent_workspace_dir(id);
    auto on_disk = gateway::resolve_workspace_dir(folder);
    if (!on_disk) return std::move(on_disk).take_err();
    AgentConfig cfg;
    cfg.id = id;
    cfg.name = p.name;
    cfg.workspace = folder;
    // Only a model the user picked is the agent's own: one left on the
    // default follows later changes of the default, so none is stored.
    if (p.model) cfg.model = AgentModelConfigFull{p.model, {}};
    // The answer names the model the agent runs with, as the list does.
    const std::optional<std::string> model = p.model ? p.model : read_default_model(doc);
    cfg.skills = p.skills;
    cfg.identity = AgentIdentityConfig{p.name, std::nullopt, p.avatar, std::nullopt};
    // The entry goes into the document held in memory first: a document with
    // no room for it is refused before any folder is made.
    if (auto appended = append_agent_entry(doc, agent_config_to_json(cfg)); !appended) return appended;
    // An identity file already there is the user's own and keeps its text;
    // a missing one gets the short form with the description.
    const bool had_identity = fs::exists_stat(*on_disk + "/IDENTITY.md");
    if (auto made = create_workspace_files(*on_disk, p.name, p.avatar); !made) return made;
    if (!had_identity) {
      if (auto wrote = write_identity_file(*on_disk, p.name, p.avatar, p.description); !wrote) return wrote;
    }
    answer = AgentListEntry{id,    p.name,  p.description, p.avatar,    false,      false,
                            folder, model,  p.skills,      now_stamp(), now_stamp()};
    return {};
  });
  if (!done) return std::move(done).take_err();
  log::info(kLog, "[智能体管理] ✓ 智能体 {} 创建成功", answer.id);
  return command::answer_record(answer);
}

command::Reply update_agent(const command::Args& args) {
  auto params = args.get<UpdateAgentParams>("params");
  if (!params) return std::move(params).take_err();
  if (const auto raw = args.object().find("params"); raw != args.object().end()) {
    params->model_cleared = model_given_as_null(*raw);
  }
  const UpdateAgentParams& p = *params;
  log::info(kLog, "[智能体管理] 更新智能体: {}", p.agentId);

  AgentConfig updated;
  std::optional<std::string> default_model;
  Status done = gateway::edit_gateway_config([&](json::Value& doc) -> Status {
    auto entry = find_agent_entry(doc, p.agentId);
    if (!entry) return std::move(entry).take_err();
    auto before = rec::decode<AgentConfig>(**entry);
    if (!before) return std::move(before).take_err();
    // An identity file the folder did not have before gets the short form
    // below, as a new agent's does; only one that was there is edited.
    bool identity_made = false;
    if (p.workspace) {
      auto folder = gateway::resolve_workspace_dir(*p.workspace);
      if (!folder) return std::move(folder).take_err();
      const std::string name = p.name ? *p.name : before->name ? *before->name : before->id;
      const auto emoji = before->identity ? before->identity->emoji : std::nullopt;
      const auto had_identity = fs::entry_exists(*folder + "/IDENTITY.md");
      if (auto made = create_workspace_files(*folder, name, emoji); !made) return made;
      identity_made = had_identity && !*had_identity;
    }
    apply_agent_update(**entry, p);
    auto after = rec::decode<AgentConfig>(**entry);
    if (!after) return std::move(after).take_err();
    updated = std::move(*after);
    // The identity lines of the file follow the entry; whatever else the
    // user wrote there stays. A failure here keeps the old file and does not
    // stop the update. A stored relative workspace names no folder, so it
    // gets no file.
    if (updated.workspace) {
      if (auto folder = gateway::resolve_workspace_dir(*updated.workspace)) {
        const std::string name = updated.name ? *updated.name : updated.id;
        const auto emoji = updated.identity ? updated.identity->emoji : std::nullopt;
        (void)(identity_made ? write_identity_file(*folder, name, emoji, p.description)
                             : update_identity_file(*folder, name, emoji, p.description));
      }
    }
    default_model = read_default_model(doc);
    return {};
  });
  if (!done) return std::move(done).take_err();
  log::info(kLog, "[智能体管理] ✓ 智能体 {} 更新成功", p.agentId);
  return command::answer_record(updated_entry(updated, default_model, now_stamp()));
}

command::Reply delete_agent(const command::Args& args) {
  auto params = args.get<DeleteAgentParams>("params");
  if (!params) return std::move(params).take_err();
  auto done = delete_agent_and_folders(*params, &gateway::edit_gateway_config);
  if (!done) return std::move(done).take_err();
  return command::answer_text(fmt::format("智能体 {} 已删除", params->agentId));
}

command::Reply set_default_agent(const command::Args& args) {
  auto params = args.get<SetDefaultAgentParams>("params");
  if (!params) return std::move(params).take_err();
  const std::string& id = params->agentId;
  log::info(kLog, "[智能体管理] 设置默认智能体: {}", id);
  Status done = gateway::edit_gateway_config([&](json::Value& doc) { return apply_set_default_agent(doc, id); });
  if (!done) return std::move(done).take_err();
  log::info(kLog, "[智能体管理] ✓ 默认智能体已设置为 {}", id);
  return command::answer_text(fmt::format("默认智能体已设置为 {}", id));
}

command::Reply get_available_channels(const command::Args&) {
  log::info(kLog, "[智能体管理] 获取可用渠道列表...");
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  const auto names = available_channels(*doc);
  log::info(kLog, "[智能体管理] ✓ 返回 {} 个可用渠道", names.size());
  return command::answer_json(json::Value(names));
}

command::Reply get_agent_bindings(const command::Args& args) {
  auto id = args.get<std::string>("agentId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[智能体管理] 获取智能体渠道关联: {}", *id);
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  json::Ordered bindings = json::Ordered::array();
  for (const auto& b : read_agent_bindings(*doc)) {
    if (b.agent_id != *id) continue;
    json::Ordered e = json::Ordered::object();
    e["channel"] = b.channel;
    e["account_id"] = b.account_id ? json::Ordered(*b.account_id) : json::Ordered(nullptr);
    bindings.push_back(std::move(e));
  }
  log::info(kLog, "[智能体管理] ✓ 智能体 {} 关联了 {} 个渠道", *id, bindings.size());
  json::Ordered out = json::Ordered::object();
  out["agent_id"] = *id;
  out["bindings"] = std::move(bindings);
  return command::answer_json(out);
}

command::Reply set_agent_bindings(const command::Args& args) {
  auto params = args.get<SetAgentBindingsParams>("params");
  if (!params) return std::move(params).take_err();
  const std::string& id = params->agentId;
  log::info(kLog, "[智能体管理] 设置智能体渠道关联: {}", id);
  Status done = gateway::edit_gateway_config([&](json::Value& doc) { return apply_set_agent_bindings(doc, *params); });
  if (!done) return std::move(done).take_err();
  log::info(kLog, "[智能体管理] ✓ 智能体 {} 渠道关联已更新", id);
  return command::answer_text(fmt::format("智能体 {} 渠道关联已更新", id));
}

command::Reply get_agent_workspace_files(const command::Args& args) {
  auto id = args.get<std::string>("agentId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[智能体管理] 获取智能体工作区文件: {}", *id);
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  auto ws = listed_workspace(*doc, *id);
  if (!ws) return std::move(ws).take_err();
  json::Ordered out = list_workspace_files(ws->folder, ws->stored, &warn_read);
  log::info(kLog, "[智能体管理] ✓ 返回 {} 个工作区文件", out["files"].size());
  return command::answer_json(out);
}

command::Reply save_agent_workspace_file(const command::Args& args) {
  auto params = args.get<SaveWorkspaceFileParams>("params");
  if (!params) return std::move(params).take_err();
  const SaveWorkspaceFileParams& p = *params;
  log::info(kLog, "[智能体管理] 保存智能体工作区文件: {} - {}", p.agentId, p.filename);
  if (!is_workspace_file_name(p.filename)) return err("无效的文件名: " + p.filename);
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  auto ws = listed_workspace(*doc, p.agentId);
  if (!ws) return std::move(ws).take_err();
  if (auto saved = save_workspace_file(ws->folder, p.filename, p.content); !saved) return std::move(saved).take_err();
  log::info(kLog, "[智能体管理] ✓ 文件 {} 已保存", p.filename);
  return command::answer_text(fmt::format("文件 {} 已保存", p.filename));
}

}  // namespace marlune::agents
