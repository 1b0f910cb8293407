// The agent commands end to end on a temporary gateway folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands/agents/agent_list.hpp"
#include "commands/agents/agents.hpp"
#include "commands/agents/cleanup.hpp"
#include "commands/agents/delete.hpp"
#include "commands/agents/workspace.hpp"
#include "gateway/store.hpp"

namespace marlune::agents {
namespace {

namespace sfs = std::filesystem;
using json::Value;
using Fn = command::Reply (*)(const command::Args&);

class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-agents-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    gw_ = home_ + "/.brimhold";
    sfs::create_directories(gw_);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    sfs::remove_all(home_);
  }
  void write_config(const std::string& text) const { std::ofstream(gw_ + "/brimhold.json") << text; }
  Value config() const {
    std::ifstream in(gw_ + "/brimhold.json");
    return Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static command::Reply call(Fn fn, const char* name, const std::string& args) {
    return fn(command::Args(name, Value::parse(args)));
  }
  static Value ok_json(const command::Reply& r) {
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? Value::parse(*r) : Value();
  }

  std::string home_;
  std::string gw_;
  std::optional<std::string> old_home_;
};

// One document with keys Marlune does not model, run through every command
// that edits agents: those keys come out with the same values.
TEST_F(AgentCommands, UnknownKeysSurviveEveryEdit) {
  const std::string ws = gw_ + "/ws-a";
  write_config(R"({"agents":{"list":[
      {"id":"default","skills":["x"],"custom":{"n":[1.5,"t"]},"identity":{"theme":"dark","tag":7}},
      {"id":"a","name":"A","workspace":")" + ws + R"(","model":{"primary":"p/m","fallbacks":["f"],"temp":0.2},
       "heartbeat":{"every":"5m"},"identity":{"emoji":"🐱","color":"red"}},
      {"id":"b","name":"B","sandbox":{"mode":"all"}}]},
    "bindings":[{"agent_id":"b","match":{"channel":"tg","extra":1},"note":"n"}],
    "channels":{"tg":{}},"top":{"keep":true}})");
  const Value original = config();

  ok_json(call(&update_agent, "update_agent",
               R"({"params":{"agentId":"a","name":"A2","model":"q/z","skills":["s1"],"avatar":"🦊","description":"d"}})"));
  ok_json(call(&set_default_agent, "set_default_agent", R"({"params":{"agentId":"b"}})"));
  ok_json(call(&assign_skill_to_builtin_agent, "a", R"({"skillId":"w","agentId":"default"})"));
  ok_json(call(&remove_skill_from_builtin_agent, "r", R"({"skillId":"x","agentId":"default"})"));
  ok_json(call(&set_agent_bindings, "s", R"({"params":{"agentId":"a","bindings":[{"channel":"tg"}]}})"));
  ok_json(call(&create_agent, "create_agent", R"({"params":{"name":"C"}})"));
  ok_json(call(&delete_agent, "delete_agent", R"({"params":{"agentId":"b","deleteFiles":false}})"));

  const Value now = config();
  const Value& list = now["agents"]["list"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["custom"], original["agents"]["list"][0]["custom"]);
  EXPECT_EQ(list[0]["identity"], original["agents"]["list"][0]["identity"]);
  EXPECT_EQ(list[0]["skills"], Value::parse(R"(["w"])"));
  EXPECT_EQ(list[1]["heartbeat"], original["agents"]["list"][1]["heartbeat"]);
  EXPECT_EQ(list[1]["identity"]["color"], "red");
  EXPECT_EQ(list[1]["identity"]["emoji"], "🦊");
  EXPECT_EQ(list[1]["model"], Value::parse(R"({"primary":"q/z","temp":0.2})"));
  // Deleting the default agent "b" passed the flag to the first entry left.
  EXPECT_EQ(list[0]["default"], true);
  EXPECT_EQ(now["top"], original["top"]);
  EXPECT_EQ(now["bindings"][0], original["bindings"][0]);
  EXPECT_EQ(now["bindings"][1]["agent_id"], "a");
}

TEST_F(AgentCommands, CreateListAndFiles) {
  write_config(R"({"agents":{"defaults":{"model":{"primary":"p/default"}}},"keep":1})");
  const Value created =
      ok_json(call(&create_agent, "create_agent", R"({"params":{"name":"Ada\nLine","avatar":"🧠","description":"two\nlines"}})"));
  const std::string id = created["id"];
  const std::string folder = gw_ + "/workspace-" + id;
  EXPECT_EQ(created["workspace"], folder);
  EXPECT_EQ(created["model"], "p/default");
  EXPECT_EQ(created["isDefault"], false);
  EXPECT_TRUE(created["createdAt"].get<std::string>().ends_with("+00:00"));
  for (auto f : WORKSPACE_FILE_NAMES) EXPECT_TRUE(sfs::exists(folder + "/" + std::string(f))) << f;
  EXPECT_EQ(slurp(folder + "/IDENTITY.md"),
            "# Agent Identity\n\n- Name: Ada Line\n- Emoji: 🧠\n- Description: two lines\n");

  const Value entry = config()["agents"]["list"][0];
  EXPECT_EQ(entry, Value::parse(R"({"id":")" + id + R"(","name":"Ada\nLine","workspace":")" + folder +
                                R"(","model":{"primary":"p/default"},"identity":{"name":"Ada\nLine","emoji":"🧠"}})"));
  EXPECT_EQ(config()["keep"], 1);

  const Value listed = ok_json(call(&get_agents_list, "get_agents_list", "{}"));
  EXPECT_EQ(listed["defaultId"], id);
  EXPECT_EQ(listed["agents"][0]["name"], "Ada Line");  // from IDENTITY.md
  EXPECT_EQ(listed["agents"][0]["description"], "two lines");
  const Value by_id = ok_json(call(&get_agent_by_id, "get_agent_by_id", R"({"agentId":")" + id + R"("})"));
  EXPECT_EQ(by_id["name"], "Ada\nLine");  // from the entry

  ok_json(call(&save_agent_workspace_file, "s",
               R"({"params":{"agentId":")" + id + R"(","filename":"SOUL.md","content":"soul"}})"));
  const Value files = ok_json(call(&get_agent_workspace_files, "g", R"({"agentId":")" + id + R"("})"));
  EXPECT_EQ(files["workspace_dir"], folder);
  ASSERT_EQ(files["files"].size(), 5u);
  EXPECT_EQ(files["files"][1], Value::parse(R"({"filename":"SOUL.md","content":"soul","exists":true})"));

  struct Refusal {
    Fn fn;
    std::string args;
    std::string error;
  };
  const Refusal refusals[] = {
      {&save_agent_workspace_file, R"({"params":{"agentId":"none","filename":"soul.md","content":""}})",
       "无效的文件名: soul.md"},
      {&save_agent_workspace_file, R"({"params":{"agentId":"none","filename":"../SOUL.md","content":""}})",
       "无效的文件名: ../SOUL.md"},
      {&save_agent_workspace_file, R"({"params":{"agentId":"none","filename":"SOUL.md","content":""}})",
       "智能体 \"none\" 不存在"},
      {&get_agent_by_id, R"({"agentId":"default"})", "智能体 \"default\" 不存在"},
      {&delete_agent, R"({"params":{"agentId":"default"}})", "内置智能体不能删除"},
      {&get_builtin_agent_skills, R"({"agentId":"main"})", "智能体 \"main\" 不是内置智能体"},
      {&get_builtin_agent_workspace_files, R"({"agentId":"main"})", "智能体 \"main\" 不是内置智能体"},
      {&save_builtin_agent_workspace_file, R"({"params":{"agentId":"default","filename":"soul.md","content":""}})",
       "无效的文件名: soul.md"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args);
    auto reply = call(r.fn, "cmd", r.args);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), r.error);
  }
}

TEST_F(AgentCommands, BuiltinAgentWithoutEntry) {
  write_config(R"({})");
  const Value out = ok_json(call(&get_builtin_agents, "get_builtin_agents", "{}"));
  ASSERT_EQ(out["agents"].size(), 1u);
  const Value& a = out["agents"][0];
  EXPECT_EQ(a["id"], "default");
  EXPECT_EQ(a["name"], "默认助手");
  EXPECT_EQ(a["description"], "通用AI助手，使用配置的主模型进行对话");
  EXPECT_EQ(a["avatar"], "🤖");
  EXPECT_EQ(a["workspace"], gw_ + "/workspace");
  EXPECT_EQ(a["is_default"], true);
  for (auto f : WORKSPACE_FILE_NAMES) EXPECT_TRUE(sfs::exists(gw_ + "/workspace/" + std::string(f))) << f;
  EXPECT_EQ(config(), Value::object());  // nothing written for the made-up entry

  const Value listed = ok_json(call(&get_agents_list, "get_agents_list", "{}"));
  EXPECT_EQ(listed["agents"][0]["isBuiltin"], true);
  EXPECT_EQ(listed["defaultId"], "default");

  ok_json(call(&save_builtin_agent_workspace_file, "s",
               R"({"params":{"agentId":"default","filename":"IDENTITY.md","content":"- Name: Helper\n"}})"));
  EXPECT_EQ(ok_json(call(&get_builtin_agents, "g", "{}"))["agents"][0]["name"], "Helper");
  ok_json(call(&assign_skill_to_builtin_agent, "a", R"({"skillId":"weather","agentId":"default"})"));
  EXPECT_EQ(ok_json(call(&get_builtin_agent_skills, "g", R"({"agentId":"default"})")), Value::parse(R"(["weather"])"));
}

// Giving the built-in agent a skill and taking it away again leaves the
// gateway's default agent where it was, with one entry marked at most, and
// the built-in agent keeps its description.
TEST_F(AgentCommands, BuiltinSkillKeepsTheDefaultAgentAndDescription) {
  struct Case {
    const char* name;
    const char* doc;
    std::string default_id;  // the agent the gateway uses, before and after
  };
  const Case cases[] = {
      {"another agent is marked", R"({"agents":{"list":[{"id":"a","default":true}]}})", "a"},
      {"another agent is first, none marked", R"({"agents":{"list":[{"id":"a"},{"id":"b"}]}})", "a"},
      {"no agents yet", R"({})", "default"},
  };
  const std::string description = "通用AI助手，使用配置的主模型进行对话";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.doc);
    ok_json(call(&get_builtin_agents, "get_builtin_agents", "{}"));  // the panel opens
    ok_json(call(&assign_skill_to_builtin_agent, "a", R"({"skillId":"weather","agentId":"default"})"));
    ok_json(call(&remove_skill_from_builtin_agent, "r", R"({"skillId":"weather","agentId":"default"})"));

    int marked = 0;
    for (const auto& e : config()["agents"]["list"]) marked += e.value("default", false) ? 1 : 0;
    EXPECT_LE(marked, 1);
    const Value listed = ok_json(call(&get_agents_list, "get_agents_list", "{}"));
    EXPECT_EQ(listed["defaultId"], c.default_id);
    for (const auto& e : listed["agents"]) {
      if (e["id"] == "default") {
        EXPECT_EQ(e["description"], description);
      }
    }
    const Value builtin = ok_json(call(&get_builtin_agents, "get_builtin_agents", "{}"));
    ASSERT_EQ(builtin["agents"].size(), 1u);
    EXPECT_EQ(builtin["agents"][0]["description"], description);
    EXPECT_EQ(builtin["agents"][0]["is_default"], c.default_id == "default");
  }
}

// A deletion never takes a folder that is not the agent's alone, and nothing
// at all when brimhold.json could not be written.
TEST_F(AgentCommands, DeletionSafety) {
  const std::string outside = home_ + "/outside";
  struct Case {
    const char* name;
    std::string workspace;        // the deleted agent's workspace
    std::string other_workspace;  // the other agent's ("" for none)
    bool write_fails;
    bool folder_left;           // the workspace folder still there afterwards
    bool user_file_left;        // a file of the user's inside it survives
    bool workspace_files_left;  // the five files survive
  };
  const Case cases[] = {
      {"own folder inside the gateway folder", gw_ + "/workspace-1", "", false, false, false, false},
      {"the write fails", gw_ + "/workspace-1", "", true, true, true, true},
      {"outside the gateway folder", outside, "", false, true, true, false},
      {"the gateway folder itself", gw_, "", false, true, true, true},
      {"the same folder through a dotted path", gw_ + "/x/../workspace-2", gw_ + "/workspace-2", false, true, true,
       true},
      {"the built-in agent's folder", gw_ + "/workspace", "", false, true, true, true},
      {"another agent's folder", gw_ + "/shared", gw_ + "/shared", false, true, true, true},
      {"a folder holding another agent's", gw_ + "/parent", gw_ + "/parent/child", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(gw_);
    sfs::remove_all(outside);
    sfs::create_directories(gw_ + "/x");
    sfs::create_directories(gw_ + "/agents/1");
    std::string list = R"([{"id":"1","workspace":")" + c.workspace + R"("})";
    if (!c.other_workspace.empty()) list += R"(,{"id":"2","workspace":")" + c.other_workspace + R"("})";
    write_config(R"({"agents":{"list":)" + list + "]}}");
    ASSERT_TRUE(create_workspace_files(c.workspace, "n", std::nullopt).ok());
    if (!c.other_workspace.empty()) ASSERT_TRUE(create_workspace_files(c.other_workspace, "o", std::nullopt).ok());
    std::ofstream(c.workspace + "/mine.txt") << "keep?";

    EditFn edit = c.write_fails ? +[](const std::function<Status(Value&)>& fn) -> Status {
      Value doc = Value::parse(slurp(std::string(std::getenv("HOME")) + "/.brimhold/brimhold.json"));
      if (auto s = fn(doc); !s) return s;
      return err("写入配置文件失败: injected");
    }
                                : &gateway::edit_gateway_config;
    const Status st = delete_agent_and_folders(DeleteAgentParams{"1", true}, edit);
    EXPECT_EQ(st.ok(), !c.write_fails);
    EXPECT_EQ(sfs::exists(c.workspace), c.folder_left);
    EXPECT_EQ(sfs::exists(c.workspace + "/mine.txt"), c.user_file_left);
    EXPECT_EQ(sfs::exists(c.workspace + "/SOUL.md"), c.workspace_files_left);
    EXPECT_EQ(sfs::exists(gw_ + "/agents/1"), c.write_fails);
    if (!c.other_workspace.empty()) EXPECT_TRUE(sfs::exists(c.other_workspace + "/SOUL.md"));
    EXPECT_TRUE(sfs::exists(gw_ + "/brimhold.json"));
  }
  // Outside the gateway folder, a folder left empty goes too.
  sfs::remove_all(outside);
  write_config(R"({"agents":{"list":[{"id":"1","workspace":")" + outside + R"("}]}})");
  ASSERT_TRUE(create_workspace_files(outside, "n", std::nullopt).ok());
  ASSERT_TRUE(delete_agent_and_folders(DeleteAgentParams{"1", true}, &gateway::edit_gateway_config).ok());
  EXPECT_FALSE(sfs::exists(outside));
}

TEST_F(AgentCommands, WorkspaceListingMarksUnreadableFiles) {
  const std::string ws = gw_ + "/w";
  sfs::create_directories(ws + "/SOUL.md");  // a folder where a file should be
  std::ofstream(ws + "/IDENTITY.md") << "- Name: x\n";
  std::ofstream(ws + "/USER.md") << std::string("\xff\xfe", 2);
  const json::Ordered out = list_workspace_files(ws, +[](std::string_view, std::string_view) {});
  const char* expected[][2] = {{"IDENTITY.md", "true"}, {"SOUL.md", "false"}, {"AGENTS.md", "false"},
                               {"USER.md", "false"},    {"MEMORY.md", "false"}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(expected[i][0]);
    EXPECT_EQ(out["files"][i]["filename"], expected[i][0]);
    EXPECT_EQ(out["files"][i]["exists"].dump(), expected[i][1]);
  }
  // Existing files, whatever they hold, are never replaced by templates.
  ASSERT_TRUE(create_workspace_files(ws, "other", std::nullopt).ok());
  EXPECT_TRUE(sfs::is_directory(ws + "/SOUL.md"));
  EXPECT_TRUE(sfs::exists(ws + "/MEMORY.md"));
  EXPECT_EQ(slurp(ws + "/IDENTITY.md"), "- Name: x\n");
}

}  // namespace
}  // namespace marlune::agents
