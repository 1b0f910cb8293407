// The agent commands end to end on a temporary gateway folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "core/log.hpp"
#include "gateway/store.hpp"
#include "support/json_texts.hpp"
#include "support/memory_bound.hpp"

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

// A gateway writes a Telegram group's peer id as a number. That item, and
// any other item the dialog cannot show, costs nothing but itself: every
// agent's bindings list, before and after saves, and every stored item is
// kept as written by each save that does not deselect it.
TEST_F(AgentCommands, BindingsReadEachItemOnItsOwn) {
  const std::string tg_a =
      R"({"agent_id":"a","match":{"channel":"telegram","peer":{"kind":"group","id":-100123}},"type":"route","w":1.50})";
  const std::string dc_a = R"({"agent_id":"a","match":{"account_id":"bot2","channel":"discord","roles":["x",2]}})";
  const std::string tg_b = R"({"agent_id":"b","match":{"channel":"telegram","peer":{"id":1E5,"kind":"user"}}})";
  const std::string sl_b = R"({"agent_id":"b","match":{"channel":"slack"}})";
  const std::string odd = R"({"agent_id":"a","match":{"channel":12}})";
  const auto stored = [&](std::initializer_list<const std::string*> items) {
    std::string s = "[";
    for (const auto* i : items) s += (s.size() > 1 ? "," : "") + *i;
    return s + "]";
  };
  write_config(R"({"agents":{"list":[{"id":"a"},{"id":"b"}]},"channels":{"telegram":{},"discord":{},"slack":{}},)"
               R"("bindings":)" + stored({&tg_a, &odd, &dc_a, &tg_b, &sl_b}) + "}");
  const auto listed = [&](const char* agent) {
    const Value v = ok_json(call(&get_agent_bindings, "get_agent_bindings", R"({"agentId":")" + std::string(agent) + R"("})"));
    return v["bindings"].dump();
  };
  // The stored items in the writer's form, numbers as written.
  const auto as_written = [](const std::string& items) {
    auto v = json::parse(items);
    return v ? json::pretty(*v) : v.error();
  };
  const auto stored_now = [&] {
    auto v = json::parse(slurp(gw_ + "/brimhold.json"));
    return v ? json::pretty((*v)["bindings"]) : v.error();
  };
  const std::string a_view = R"([{"account_id":null,"channel":"telegram"},{"account_id":"bot2","channel":"discord"}])";
  const std::string b_view = R"([{"account_id":null,"channel":"telegram"},{"account_id":null,"channel":"slack"}])";
  struct Step {
    const char* name;
    std::string save;   // set_agent_bindings params, or "" to only read
    std::string items;  // the stored items afterwards
    std::string a, b;   // what each agent lists afterwards
  };
  const Step steps[] = {
      {"as the gateway wrote it", "", stored({&tg_a, &odd, &dc_a, &tg_b, &sl_b}), a_view, b_view},
      {"the dialog of a saved as loaded",
       R"({"agentId":"a","bindings":[{"channel":"telegram","account_id":null},{"channel":"discord","account_id":"bot2"}]})",
       stored({&tg_a, &odd, &dc_a, &tg_b, &sl_b}), a_view, b_view},
      {"slack deselected for b", R"({"agentId":"b","bindings":[{"channel":"telegram"}]})",
       stored({&tg_a, &odd, &dc_a, &tg_b}), a_view, R"([{"account_id":null,"channel":"telegram"}])"},
      {"discord deselected for a", R"({"agentId":"a","bindings":[{"channel":"telegram"}]})",
       stored({&tg_a, &odd, &tg_b}), R"([{"account_id":null,"channel":"telegram"}])",
       R"([{"account_id":null,"channel":"telegram"}])"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.save.empty()) ok_json(call(&set_agent_bindings, "set_agent_bindings", R"({"params":)" + s.save + "}"));
    EXPECT_EQ(listed("a"), s.a);
    EXPECT_EQ(listed("b"), s.b);
    EXPECT_EQ(stored_now(), as_written(s.items));
  }
  const std::string file = slurp(gw_ + "/brimhold.json");
  EXPECT_NE(file.find("1.50"), std::string::npos);
  EXPECT_NE(file.find("1E5"), std::string::npos);
  EXPECT_NE(file.find("-100123"), std::string::npos);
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

  // No model was picked: none is stored, so the agent follows the default.
  const Value entry = config()["agents"]["list"][0];
  EXPECT_EQ(entry, Value::parse(R"({"id":")" + id + R"(","name":"Ada\nLine","workspace":")" + folder +
                                R"(","identity":{"name":"Ada\nLine","emoji":"🧠"}})"));
  EXPECT_EQ(config()["keep"], 1);
  const Value own = ok_json(call(&create_agent, "create_agent", R"({"params":{"name":"Own","model":"p/own"}})"));
  EXPECT_EQ(own["model"], "p/own");
  EXPECT_EQ(config()["agents"]["list"][1]["model"], Value::parse(R"({"primary":"p/own"})"));
  ok_json(call(&delete_agent, "delete_agent", R"({"params":{"agentId":")" + own["id"].get<std::string>() + R"(","deleteFiles":true}})"));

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
    const Value stored = config();
    for (const auto& e : stored["agents"]["list"]) marked += e.value("default", false) ? 1 : 0;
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
      {"outside the gateway folder", outside, "", false, true, true, true},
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
  // Outside the gateway folder even a folder holding only the five files
  // stays: they may be the user's own.
  sfs::remove_all(outside);
  write_config(R"({"agents":{"list":[{"id":"1","workspace":")" + outside + R"("}]}})");
  ASSERT_TRUE(create_workspace_files(outside, "n", std::nullopt).ok());
  ASSERT_TRUE(delete_agent_and_folders(DeleteAgentParams{"1", true}, &gateway::edit_gateway_config).ok());
  for (auto f : WORKSPACE_FILE_NAMES) EXPECT_TRUE(sfs::exists(outside + "/" + std::string(f))) << f;
}

// Deleting an agent with its files removes its workspace only when that is a
// "workspace-" folder of its own right below the gateway folder. The gateway's
// data folders, other agents' folders and the user's own folders outside stay
// whole, each with a warning.
TEST_F(AgentCommands, DeleteRemovesOnlyAWorkspaceOfItsOwn) {
  struct Case {
    const char* name;
    std::string workspace;                // the deleted agent "1"'s workspace text
    std::vector<std::string> files;       // made before the deletion, under HOME
    std::vector<std::string> links;       // "link=target" pairs, under HOME
    std::string other;                    // agent "2"'s workspace ("" for none)
    std::vector<std::string> survivors;   // must still be there afterwards
    std::vector<std::string> removed;     // must be gone
    bool warned;                          // a warn line names the workspace
    std::string extra = "";               // one more entry left in the list (JSON, "" for none)
    bool own_dir_kept = false;            // agents/1 stays: another entry still uses it
  };
  const std::string h = ".brimhold/";
  const Case cases[] = {
      {"the skills folder", gw_ + "/skills", {h + "skills/weather/SKILL.md"}, {}, "",
       {h + "skills/weather/SKILL.md"}, {}, true},
      {"the jobs folder", gw_ + "/cron", {h + "cron/jobs.json"}, {}, "", {h + "cron/jobs.json"}, {}, true},
      {"every agent's sessions", gw_ + "/agents", {h + "agents/2/sessions/s.json"}, {}, "",
       {h + "agents/2/sessions/s.json"}, {}, true},
      {"another agent's own folder", gw_ + "/agents/2", {h + "agents/2/sessions/s.json"}, {}, "",
       {h + "agents/2/sessions/s.json"}, {}, true},
      {"the gateway folder itself", gw_, {h + "credentials/c.json", h + "identity/device.json"}, {}, "",
       {h + "credentials/c.json", h + "identity/device.json", h + "brimhold.json"}, {}, true},
      {"the user's folder outside", home_ + "/projects/mine",
       {"projects/mine/AGENTS.md", "projects/mine/IDENTITY.md", "projects/mine/notes.txt"}, {}, "",
       {"projects/mine/AGENTS.md", "projects/mine/IDENTITY.md", "projects/mine/notes.txt"}, {}, true},
      {"a folder shared with another agent", gw_ + "/workspace-shared", {h + "workspace-shared/SOUL.md"}, {},
       gw_ + "/workspace-shared", {h + "workspace-shared/SOUL.md"}, {}, true},
      {"a folder holding another agent's", gw_ + "/workspace-outer", {h + "workspace-outer/inner/SOUL.md"}, {},
       gw_ + "/workspace-outer/inner", {h + "workspace-outer/inner/SOUL.md"}, {}, true},
      {"the built-in agent's folder", gw_ + "/workspace", {h + "workspace/SOUL.md"}, {}, "",
       {h + "workspace/SOUL.md"}, {}, true},
      {"a workspace- link pointing into skills", gw_ + "/workspace-link", {h + "skills/weather/SKILL.md"},
       {h + "workspace-link=" + gw_ + "/skills"}, "", {h + "workspace-link", h + "skills/weather/SKILL.md"}, {},
       true},
      {"a workspace- folder deeper down", gw_ + "/workspace-a/workspace-b", {h + "workspace-a/workspace-b/x.txt"},
       {}, "", {h + "workspace-a/workspace-b/x.txt"}, {}, true},
      {"its own workspace- folder", gw_ + "/workspace-x", {h + "workspace-x/SOUL.md", h + "workspace-x/sub/f"},
       {}, "", {}, {h + "workspace-x"}, false},
      {"its own workspace- folder by a dotted path", gw_ + "/skills/../workspace-y",
       {h + "workspace-y/SOUL.md", h + "skills/weather/SKILL.md"},
       {}, "", {h + "skills"}, {h + "workspace-y"}, false},
      {"its agents folder is another entry's agentDir", gw_ + "/workspace-x",
       {h + "workspace-x/SOUL.md", h + "agents/1/sessions/s.json"}, {}, "", {h + "agents/1/sessions/s.json"},
       {h + "workspace-x"}, false, R"({"id":"b","agentDir":"~/.brimhold/agents/1"})", true},
      {"the same agentDir by an absolute dotted path", gw_ + "/workspace-x", {h + "agents/1/sessions/s.json"}, {},
       "", {h + "agents/1/sessions/s.json"}, {h + "workspace-x"}, false,
       R"({"id":"b","agentDir":")" + gw_ + R"(/agents/x/../1"})", true},
      {"an agentDir below its agents folder", gw_ + "/workspace-x", {h + "agents/1/b/s.json"}, {}, "",
       {h + "agents/1/b/s.json"}, {h + "workspace-x"}, false, R"({"id":"b","agentDir":"~/.brimhold/agents/1/b"})",
       true},
      {"a second entry with the same id", gw_ + "/workspace-x", {h + "agents/1/sessions/s.json"}, {}, "",
       {h + "agents/1/sessions/s.json"}, {h + "workspace-x"}, false, R"({"id":"1","workspace":")" + gw_ +
       R"(/workspace-z"})", true},
      {"an agentDir of its own elsewhere keeps nothing", gw_ + "/workspace-x", {h + "agents/1/sessions/s.json"}, {},
       "", {}, {h + "workspace-x", h + "agents/1"}, false, R"({"id":"b","agentDir":"~/.brimhold/agents/b"})", false},
  };
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(gw_);
    sfs::remove_all(home_ + "/projects");
    sfs::create_directories(gw_ + "/agents/1");
    for (const auto& f : c.files) {
      sfs::create_directories(sfs::path(home_ + "/" + f).parent_path());
      std::ofstream(home_ + "/" + f) << "user text";
    }
    for (const auto& l : c.links) {
      const auto eq = l.find('=');
      sfs::create_directories(l.substr(eq + 1));
      sfs::create_directory_symlink(l.substr(eq + 1), home_ + "/" + l.substr(0, eq));
    }
    std::string list = R"([{"id":"1","workspace":")" + c.workspace + R"("})";
    if (!c.other.empty()) list += R"(,{"id":"2","workspace":")" + c.other + R"("})";
    if (!c.extra.empty()) list += "," + c.extra;
    write_config(R"({"agents":{"list":)" + list + "]}}");
    lines.clear();

    const Value answer = ok_json(call(&delete_agent, "delete_agent", R"({"params":{"agentId":"1","deleteFiles":true}})"));
    EXPECT_EQ(answer, "智能体 1 已删除");
    for (const auto& f : c.survivors) {
      EXPECT_TRUE(sfs::symlink_status(home_ + "/" + f).type() != sfs::file_type::not_found) << f;
      if (sfs::is_regular_file(home_ + "/" + f) && !f.ends_with("brimhold.json")) {
        EXPECT_EQ(slurp(home_ + "/" + f), "user text") << f;
      }
    }
    for (const auto& f : c.removed) EXPECT_FALSE(sfs::exists(home_ + "/" + f)) << f;
    EXPECT_EQ(sfs::exists(gw_ + "/agents/1"), c.own_dir_kept);
    EXPECT_EQ(config()["agents"]["list"].size(), (c.other.empty() ? 0u : 1u) + (c.extra.empty() ? 0u : 1u));
    bool warned = false;
    for (const auto& l : lines) warned |= l.find("WARN") != std::string::npos && l.find(c.workspace) != std::string::npos;
    EXPECT_EQ(warned, c.warned);
  }
  log::set_sink(nullptr);
}

// Creating an agent in a folder that already holds workspace files leaves
// every one of them as it was; only the missing ones are made.
TEST_F(AgentCommands, CreateKeepsTheFilesAlreadyThere) {
  write_config("{}");
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // files the user has before
  };
  const Case cases[] = {
      {"an identity of the user's", {"IDENTITY.md"}},
      {"notes and capabilities", {"AGENTS.md", "MEMORY.md"}},
      {"all five", {"IDENTITY.md", "SOUL.md", "AGENTS.md", "USER.md", "MEMORY.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = home_ + "/mine-" + std::to_string(&c - cases);
    sfs::create_directories(folder);
    for (const auto& f : c.existing) std::ofstream(folder + "/" + f) << "the user's " << f;
    const Value created = ok_json(call(&create_agent, "create_agent",
                                       R"({"params":{"name":"N","avatar":"🐙","description":"d","workspace":")" +
                                           folder + R"("}})"));
    EXPECT_EQ(created["workspace"], folder);
    for (auto f : WORKSPACE_FILE_NAMES) {
      const std::string file(f);
      const bool had = std::find(c.existing.begin(), c.existing.end(), file) != c.existing.end();
      SCOPED_TRACE(file);
      ASSERT_TRUE(sfs::exists(folder + "/" + file));
      if (had) EXPECT_EQ(slurp(folder + "/" + file), "the user's " + file);
    }
    // A missing identity file gets the agent's short identity.
    if (std::find(c.existing.begin(), c.existing.end(), "IDENTITY.md") == c.existing.end()) {
      EXPECT_EQ(slurp(folder + "/IDENTITY.md"), "# Agent Identity\n\n- Name: N\n- Emoji: 🐙\n- Description: d\n");
    }
  }
}

// A workspace is "~", "~/..." or an absolute path. The dialog's own example
// lands under the home folder; a relative path is refused before anything is
// made, and one already stored is never used to reach files.
TEST_F(AgentCommands, WorkspaceTextsNeverReachTheWorkingFolder) {
  const std::string cwd = home_ + "/cwd";
  sfs::create_directories(cwd);
  // Back to the old working folder however the test ends: the folder goes
  // with the temporary HOME.
  struct Cwd {
    sfs::path old = sfs::current_path();
    ~Cwd() { sfs::current_path(old); }
  } restore;
  sfs::current_path(cwd);
  write_config(R"({"agents":{"list":[{"id":"7","name":"R","workspace":"rel/ws"}]}})");

  const Value created = ok_json(
      call(&create_agent, "create_agent", R"({"params":{"name":"My","workspace":"~/.brimhold/workspace-my-agent"}})"));
  EXPECT_EQ(created["workspace"], "~/.brimhold/workspace-my-agent");  // stored as given
  EXPECT_EQ(slurp(gw_ + "/workspace-my-agent/IDENTITY.md"), "# Agent Identity\n\n- Name: My\n");
  const std::string id = created["id"];
  const Value files = ok_json(call(&get_agent_workspace_files, "g", R"({"agentId":")" + id + R"("})"));
  // The listing names the folder as the agent stores it.
  EXPECT_EQ(files["workspace_dir"], "~/.brimhold/workspace-my-agent");
  EXPECT_EQ(files["files"][0]["content"], "# Agent Identity\n\n- Name: My\n");
  ok_json(call(&update_agent, "update_agent",
               R"({"params":{"agentId":")" + id + R"(","workspace":"~/.brimhold/workspace-moved"}})"));
  EXPECT_TRUE(sfs::exists(gw_ + "/workspace-moved/SOUL.md"));
  // A folder new to the agent gets the short identity, as a new agent does.
  EXPECT_EQ(slurp(gw_ + "/workspace-moved/IDENTITY.md"), "# Agent Identity\n\n- Name: My\n");

  struct Refusal {
    const char* name;
    Fn fn;
    std::string args;
  };
  const std::string err_rel = "工作区目录 \"rel/ws\" 无效: 请填写绝对路径或以 ~/ 开头的路径，例如 ~/.brimhold/workspace-my-agent";
  const Refusal refusals[] = {
      {"create with a relative path", &create_agent, R"({"params":{"name":"X","workspace":"rel/ws"}})"},
      {"update to a relative path", &update_agent, R"({"params":{"agentId":")" + id + R"(","workspace":"rel/ws"}})"},
      {"list the files of a stored relative path", &get_agent_workspace_files, R"({"agentId":"7"})"},
      {"save into a stored relative path", &save_agent_workspace_file,
       R"({"params":{"agentId":"7","filename":"SOUL.md","content":"x"}})"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const Value before = config();
    auto reply = call(r.fn, "cmd", r.args);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), err_rel);
    EXPECT_EQ(config(), before);
  }
  // Edits that do not touch the folder still work, and show the text as stored.
  const Value updated = ok_json(call(&update_agent, "update_agent", R"({"params":{"agentId":"7","name":"R2"}})"));
  EXPECT_EQ(updated["workspace"], "rel/ws");
  EXPECT_EQ(ok_json(call(&get_agents_list, "l", "{}"))["agents"][0]["workspace"], "rel/ws");
  ok_json(call(&delete_agent, "delete_agent", R"({"params":{"agentId":"7","deleteFiles":true}})"));

  EXPECT_TRUE(sfs::is_empty(cwd)) << "something was written into the working folder";
}

// The workspace tab saves a longer IDENTITY.md; a later save of the basic
// tab (sent as the page sends it) changes only the identity lines of it.
TEST_F(AgentCommands, UpdateKeepsWhatTheUserWroteInTheIdentity) {
  const std::string ws = gw_ + "/workspace-a";
  write_config(R"({"agents":{"list":[{"id":"default","name":"Main","workspace":")" + gw_ +
               R"(/workspace"},{"id":"a","name":"A","workspace":")" + ws + R"("}]}})");
  const std::string tail =
      "\n## Role\nYou review pull requests.\n- Scope: C++ only\n\n## Persona\n- Tone: dry, brief\n  indented line\n";
  struct Case {
    const char* name;
    const char* agent;
    std::string folder;
    std::string update;  // update_agent's params after agentId
    std::string identity_lines;
  };
  const Case cases[] = {
      {"a new description", "a", ws, R"("name":"A","description":"Reviews code","avatar":"🦉","skills":[])",
       "- Name: A\n- Emoji: 🦉\n- Description: Reviews code\n"},
      {"only the skills changed", "a", ws, R"("name":"A","description":"Reviews code","avatar":"🦉","skills":["s"])",
       "- Name: A\n- Emoji: 🦉\n- Description: Reviews code\n"},
      {"the built-in agent", "default", gw_ + "/workspace", R"("name":"Main","description":"d","skills":[])",
       "- Name: Main\n- Description: d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string typed = "# Agent Identity\n\n- Name: Typed\n- Description: typed\n" + tail;
    ok_json(call(&save_agent_workspace_file, "s",
                 Value{{"params", {{"agentId", c.agent}, {"filename", "IDENTITY.md"}, {"content", typed}}}}.dump()));
    ok_json(call(&update_agent, "update_agent", R"({"params":{"agentId":")" + std::string(c.agent) + R"(",)" +
                                                    c.update + "}}"));
    EXPECT_EQ(slurp(c.folder + "/IDENTITY.md"), "# Agent Identity\n\n" + c.identity_lines + tail);
  }
}

// The identity lines the list reads are the ones a rename rewrites. Lines
// inside an HTML comment or a closed fenced code block are neither read nor
// written; a block between "---" lines at the top, an unclosed fence or
// comment and a fence indented four blanks hide nothing. Of several lines of
// one key, the last holding a value counts (the one the list already showed).
// Every other line stays byte for byte, and the list shows the new values.
TEST_F(AgentCommands, RenameShowsInTheList) {
  const std::string ws = gw_ + "/workspace-a";
  write_config(R"({"agents":{"list":[{"id":"a","name":"A","workspace":")" + ws + R"("}]}})");
  sfs::create_directories(ws);
  struct Shown {
    const char* name;
    std::optional<std::string> avatar, description;
  };
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::optional<Shown> listed_before = std::nullopt;
  };
  const Case cases[] = {
      {"a comment of template lines above the agent's own",
       "<!--\n- **Name:** (your agent's name)\n- **Emoji:** (your agent's emoji)\n- **Description:** (one line)\n-->\n"
       "- **Name:** Commented\n- **Emoji:** 🦉\n- **Description:** Old text\n\nMore notes.\n",
       "<!--\n- **Name:** (your agent's name)\n- **Emoji:** (your agent's emoji)\n- **Description:** (one line)\n-->\n"
       "- Name: Nova\n- Emoji: 🦊\n- Description: Watches the night\n\nMore notes.\n"},
      {"empty template lines, the values under a later heading",
       "# IDENTITY.md - Agent Identity\n\n- Name:\n- Emoji:\n- Description:\n\n## Mine\n- Name: Real\n- Emoji: 🐙\n"
       "- Description: Real one\n",
       "# IDENTITY.md - Agent Identity\n\n- Name:\n- Emoji:\n- Description:\n\n## Mine\n- Name: Nova\n- Emoji: 🦊\n"
       "- Description: Watches the night\n"},
      {"a second name line in a later section",
       "# Agent Identity\n\n- Name: Bob\n- Emoji: 🐱\n- Description: Old\n\n## Creator\n- Name: Alice\n",
       "# Agent Identity\n\n- Name: Bob\n- Emoji: 🦊\n- Description: Watches the night\n\n## Creator\n- Name: Nova\n"},
      {"a block at the top naming what the text does not",
       "---\nname: fm-name\ndescription: from the front matter\nemoji: 🐸\n---\n# Agent Identity\n\n- Name: Old\n",
       "---\nname: fm-name\n- Description: Watches the night\n- Emoji: 🦊\n---\n# Agent Identity\n\n- Name: Nova\n",
       Shown{"Old", "🐸", "from the front matter"}},
      {"a block at the top and no other identity lines",
       "---\nname: fm-name\n---\n# Notes\n\nText.\n",
       "---\n- Name: Nova\n- Emoji: 🦊\n- Description: Watches the night\n---\n# Notes\n\nText.\n",
       Shown{"fm-name", std::nullopt, std::nullopt}},
      {"a YAML block at the top",
       "---\nname: Ada\nemoji: 🦉\ndescription: from front matter\n---\n# Identity\n",
       "---\n- Name: Nova\n- Emoji: 🦊\n- Description: Watches the night\n---\n# Identity\n",
       Shown{"Ada", "🦉", "from front matter"}},
      {"a file opening with a rule",
       "---\n- Name: Ruled\n- Emoji: 🦀\n---\nnotes\n",
       "---\n- Name: Nova\n- Emoji: 🦊\n- Description: Watches the night\n---\nnotes\n",
       Shown{"Ruled", "🦀", std::nullopt}},
      {"a decorative line under the title",
       "# Identity\n~~~~~~~~~~\n- Name: Deco\n- Emoji: 🐙\n- Description: under a rule\n",
       "# Identity\n~~~~~~~~~~\n- Name: Nova\n- Emoji: 🦊\n- Description: Watches the night\n",
       Shown{"Deco", "🐙", "under a rule"}},
      {"fences indented four blanks",
       "- Name: Old\n    ~~~\n- Name: Indented\n    ~~~\n",
       "- Name: Old\n    ~~~\n- Name: Nova\n- Emoji: 🦊\n- Description: Watches the night\n    ~~~\n",
       Shown{"Indented", std::nullopt, std::nullopt}},
      {"an example in a code block below",
       "- Name: Old\r\n- Emoji: 🐱\r\n\r\nExample:\r\n```markdown\r\n- Name: Example\r\n- Emoji: 🐸\r\n"
       "- Description: sample\r\n```\r\n",
       "- Name: Nova\r\n- Emoji: 🦊\r\n- Description: Watches the night\r\n\r\nExample:\r\n```markdown\r\n"
       "- Name: Example\r\n- Emoji: 🐸\r\n- Description: sample\r\n```\r\n"},
      {"identity lines only inside a comment",
       "# Notes\n\n<!--\n- Name: Template\n- Emoji: 🐸\n-->\nText\n",
       "# Notes\n\n- Name: Nova\n- Emoji: 🦊\n- Description: Watches the night\n\n<!--\n- Name: Template\n"
       "- Emoji: 🐸\n-->\nText\n"},
      {"a comment and a fence that end on their own lines",
       "<!-- note --> \n~~~~\n- Name: in code\n~~~\n- Name: still code\n~~~~\n- Name: Old\n<!-- x\n- Name: late -->\n",
       "<!-- note --> \n~~~~\n- Name: in code\n~~~\n- Name: still code\n~~~~\n- Name: Nova\n- Emoji: 🦊\n"
       "- Description: Watches the night\n<!-- x\n- Name: late -->\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry as it was, without the emoji the last rename gave it.
    write_config(R"({"agents":{"list":[{"id":"a","name":"A","workspace":")" + ws + R"("}]}})");
    std::ofstream(ws + "/IDENTITY.md", std::ios::binary | std::ios::trunc) << c.before;
    if (c.listed_before) {
      const Value before = ok_json(call(&get_agents_list, "get_agents_list", "{}"))["agents"][0];
      EXPECT_EQ(before["name"], std::string(c.listed_before->name));
      EXPECT_EQ(before["avatar"], c.listed_before->avatar ? Value(*c.listed_before->avatar) : Value());
      EXPECT_EQ(before["description"],
                c.listed_before->description ? Value(*c.listed_before->description) : Value());
    }
    ok_json(call(&update_agent, "update_agent",
                 R"({"params":{"agentId":"a","name":"Nova","description":"Watches the night","avatar":"🦊"}})"));
    EXPECT_EQ(slurp(ws + "/IDENTITY.md"), c.after);
    const Value listed = ok_json(call(&get_agents_list, "get_agents_list", "{}"))["agents"][0];
    EXPECT_EQ(listed["name"], "Nova");
    EXPECT_EQ(listed["avatar"], "🦊");
    EXPECT_EQ(listed["description"], "Watches the night");
  }
}

// The agent's own model: null removes it (the agent then follows the default
// model), a text sets it, no key keeps it, and any other value is refused
// with the argument error, the file untouched. Every other key of the entry,
// of any type, stays byte for byte, and so do the other entries.
TEST_F(AgentCommands, OwnModelIsSetKeptOrRemoved) {
  const std::string ws = gw_ + "/workspace-a";
  const std::string doc =
      R"({"agents":{"defaults":{"model":{"primary":"d/default"}},"list":[
  {"id":"b","model":{"primary":"b/own"},"n":1.50},
  {"id":"a", "name":"A","workspace":")" + ws + R"(","n":1.50,"big":1e2,"flag":false,"none":null,
   "skills":["s"],"identity":{"emoji":"🐱","color":"red"},"heartbeat":{"every":"5m"},
   "model":{"primary":"p/own","fallbacks":["f"],"temp":0.20},"tail":[1, "t" ,{}]}]}})";
  struct Case {
    const char* name;
    const char* model;            // the params' "model" member, or nullptr for none
    const char* stored;           // the entry's model afterwards, or nullptr when it has none
    const char* answered;         // the model the answer names
  };
  const Case cases[] = {
      {"null removes it", "null", nullptr, "d/default"},
      {"no key keeps it", nullptr, R"({"primary":"p/own","fallbacks":["f"],"temp":0.20})", "p/own"},
      {"a text sets it", R"("q/new")", R"({"primary":"q/new","temp":0.2})", "q/new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document as the store writes it (its own layout, numbers as
    // written), by an update that names nothing.
    write_config(doc);
    ok_json(call(&update_agent, "update_agent", R"({"params":{"agentId":"a"}})"));
    const std::string before = slurp(gw_ + "/brimhold.json");
    ASSERT_EQ(testing::member_texts(before, {"agents", "list", "1"})["n"], "1.50");
    const std::string params = std::string(R"({"params":{"agentId":"a")") +
                               (c.model ? std::string(R"(,"model":)") + c.model : "") + "}}";
    const Value answer = ok_json(call(&update_agent, "update_agent", params));
    EXPECT_EQ(answer["model"], std::string(c.answered));
    const std::string after = slurp(gw_ + "/brimhold.json");
    const auto was = testing::member_texts(before, {"agents", "list", "1"});
    const auto now = testing::member_texts(after, {"agents", "list", "1"});
    for (const auto& [key, text] : was) {
      if (key == "model") continue;
      EXPECT_EQ(now.count(key) ? now.at(key) : "(gone)", text) << key;
    }
    if (c.stored) {
      ASSERT_TRUE(now.count("model"));
      EXPECT_EQ(Value::parse(now.at("model")), Value::parse(c.stored));
    } else {
      EXPECT_FALSE(now.count("model"));
    }
    EXPECT_EQ(testing::member_texts(after, {"agents", "list", "0"}), testing::member_texts(before, {"agents", "list", "0"}));
    EXPECT_EQ(testing::member_texts(after, {"agents", "defaults"}), testing::member_texts(before, {"agents", "defaults"}));
    // The list shows what the agent uses now.
    const Value listed = ok_json(call(&get_agents_list, "get_agents_list", "{}"))["agents"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1]["model"], std::string(c.answered));
  }
  // The params in array form, the fields in their order: null there too.
  write_config(doc);
  ok_json(call(&update_agent, "update_agent", R"({"params":["a",null,null,null,null,null,null]})"));
  EXPECT_FALSE(config()["agents"]["list"][1].contains("model"));
  for (const char* bad : {"5", "true", R"({"primary":"x"})", R"(["x"])"}) {
    SCOPED_TRACE(bad);
    write_config(doc);
    auto r = call(&update_agent, "update_agent", std::string(R"({"params":{"agentId":"a","model":)") + bad + "}}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("invalid args `params` for command `update_agent`: invalid type: ", 0), 0u) << r.error();
    EXPECT_EQ(slurp(gw_ + "/brimhold.json"), doc);
  }
}

// IDENTITY.md is read in blocks: a large file costs the list and a rename
// what the answer holds, not its size. The file ends in a hole: one more
// line of NUL bytes that costs no disk.
TEST_F(AgentCommands, LargeIdentityFileTakesLittleMemory) {
  if (!testing::kAddressSpaceBounds) GTEST_SKIP() << "address space bounds mean nothing under a sanitizer";
  constexpr off_t kMiB = 1 << 20;
  const std::string ws = gw_ + "/workspace-a";
  write_config(R"({"agents":{"list":[{"id":"a","name":"A","workspace":")" + ws + R"("}]}})");
  sfs::create_directories(ws);
  const std::string path = ws + "/IDENTITY.md";
  const std::string head = "# Agent Identity\n\n- Name: Big\n- Emoji: 🐘\n\n## Notes\n";
  std::ofstream(path, std::ios::binary) << head;

  ASSERT_EQ(::truncate(path.c_str(), 64 * kMiB), 0);
  EXPECT_EQ(testing::within_memory(16 * kMiB,
                                   [] {
                                     auto r = get_agents_list(command::Args("get_agents_list", Value::object()));
                                     if (!r.ok()) return false;
                                     const Value listed = Value::parse(*r)["agents"][0];
                                     return listed["name"] == "Big" && listed["avatar"] == "🐘";
                                   }),
            testing::Bounded::yes);

  // The rename writes the whole file anew, so it is kept smaller here.
  ASSERT_EQ(::truncate(path.c_str(), 32 * kMiB), 0);
  EXPECT_EQ(testing::within_memory(8 * kMiB,
                                   [&] { return update_identity_file(ws, "Nova", std::string("🦊"), "d").ok(); }),
            testing::Bounded::yes);
  const std::string new_head = "# Agent Identity\n\n- Name: Nova\n- Emoji: 🦊\n- Description: d\n\n## Notes\n";
  std::ifstream in(path, std::ios::binary);
  std::string start(new_head.size() + 8, 'x');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  EXPECT_EQ(start, new_head + std::string(8, '\0'));
  EXPECT_EQ(sfs::file_size(path), 32u * kMiB + new_head.size() - head.size());
}

// The file is read in blocks of 64 KiB: identity lines, fences, comments and
// characters of several bytes cut by a block's end read and edit as they do
// in one piece.
TEST_F(AgentCommands, IdentityLinesCutByTheReadBlocks) {
  const std::string ws = gw_ + "/w";
  sfs::create_directories(ws);
  const std::string tails[] = {
      "- **Name**: 🦉 Ada 🦉\n\u3000- Emoji:\u3000🐘 *\u3000\r\n- Description:* d **\n",
      "```\n- Name: code\n```\n- Name: after\n<!-- a\n- Name: comment -->\n- Emoji: 🐘\n",
      "~~~~~~~~~~\n- Name: decoration\n<!--\n- Emoji: unclosed\n",
  };
  for (const auto& tail : tails) {
    for (size_t shift = 0; shift <= 48; ++shift) {
      SCOPED_TRACE(::testing::Message() << tail << " at " << shift);
      // A filler line, then the tail starting `shift` bytes before 64 KiB.
      const std::string text = "# T\n" + std::string(65536 - shift - 5, 'x') + "\n" + tail;
      std::ofstream(ws + "/IDENTITY.md", std::ios::binary | std::ios::trunc) << text;
      const auto expected = parse_identity_text(text);
      ASSERT_TRUE(expected.has_value());
      const auto read = parse_identity_file(ws);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->name, expected->name);
      EXPECT_EQ(read->emoji, expected->emoji);
      EXPECT_EQ(read->description, expected->description);
      // Each rename syncs the file to disk: a few cuts are enough for it.
      if (shift % 8 != 0) continue;
      ASSERT_TRUE(update_identity_file(ws, "N", std::string("E"), std::nullopt).ok());
      EXPECT_EQ(slurp(ws + "/IDENTITY.md"), edit_identity_text(text, "N", std::string("E"), std::nullopt));
    }
  }
  // What the cut lines hold, read in one piece.
  const auto whole = parse_identity_text(tails[0]);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->name, "🦉 Ada 🦉");
  EXPECT_EQ(whole->emoji, "🐘");
  EXPECT_EQ(whole->description, "d");
  EXPECT_EQ(parse_identity_text(tails[1])->name, "after");
  EXPECT_EQ(parse_identity_text(tails[2])->emoji, "unclosed");
}

// A folder whose state cannot be read is neither created nor taken as there:
// the agent is refused and nothing is stored.
TEST_F(AgentCommands, WorkspaceThatCannotBeReadIsAnError) {
  write_config(R"({"agents":{"list":[{"id":"7","name":"S","workspace":")" + gw_ + R"(/workspace-7"}]}})");
  sfs::create_symlink(home_ + "/loop", home_ + "/loop");
  sfs::create_directories(home_ + "/ws-with-loop");
  sfs::create_symlink(home_ + "/ws-with-loop/IDENTITY.md", home_ + "/ws-with-loop/IDENTITY.md");
  struct Case {
    const char* name;
    std::string folder;
    const char* error_start;
  };
  const Case cases[] = {
      {"a link loop", home_ + "/loop", "创建工作区目录失败: "},
      {"a name over 255 bytes", home_ + "/" + std::string(300, 'w'), "创建工作区目录失败: "},
      {"a folder under a link loop", home_ + "/loop/ws", "创建工作区目录失败: "},
      {"a file in it that is a link loop", home_ + "/ws-with-loop", "创建 IDENTITY.md 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = slurp(gw_ + "/brimhold.json");
    const Value ws = c.folder;
    auto created = call(&create_agent, "create_agent", R"({"params":{"name":"N","workspace":)" + ws.dump() + "}}");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().rfind(c.error_start, 0), 0u) << created.error();
    auto updated = call(&update_agent, "update_agent", R"({"params":{"agentId":"7","workspace":)" + ws.dump() + "}}");
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().rfind(c.error_start, 0), 0u) << updated.error();
    EXPECT_EQ(slurp(gw_ + "/brimhold.json"), before);
  }
}

TEST_F(AgentCommands, WorkspaceListingMarksUnreadableFiles) {
  const std::string ws = gw_ + "/w";
  sfs::create_directories(ws + "/SOUL.md");  // a folder where a file should be
  std::ofstream(ws + "/IDENTITY.md") << "- Name: x\n";
  std::ofstream(ws + "/USER.md") << std::string("\xff\xfe", 2);
  const json::Ordered out = list_workspace_files(ws, ws, +[](std::string_view, std::string_view) {});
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
