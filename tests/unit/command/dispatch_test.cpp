/*
 * Runs dispatch_command against a small table of test commands installed by
 * set_extra_commands_for_tests, then checks the real command table on its own. Answers records
 * every reply with the id of the thread that gave it, so a test can tell sync replies, given on
 * the calling thread before dispatch returns, from async ones given later on another thread. Gate
 * holds async bodies until it is released or enough of them have arrived, which is how two calls
 * are shown to run at the same time. g_gate and g_body_runs are shared by tests and bodies, so
 * each test sets them before dispatching.
 */
#include "command/dispatch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace marlune::command {
namespace {

// Answers collected from any thread. The waits are only a safety net so that
// a broken dispatcher fails the test instead of hanging it.
class Answers {
 public:
  // The callback captures this, so the Answers must outlive every dispatch given it; the lock
  // matters because async bodies answer from their own threads.
  ReplyFn fn() {
    return [this](bool ok, std::string payload) {
      std::lock_guard lock(m_);
      got_.push_back({ok, std::move(payload), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  struct Answer {
    bool ok;
    std::string payload;
    std::thread::id thread;
  };
  std::vector<Answer> wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    // After 60 seconds this returns with fewer than n answers, so callers assert the size
    // themselves.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return got_.size() >= n; });
    return got_;
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return got_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> got_;
};

// A gate the asynchronous test commands wait at.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  // Counts this caller, wakes the others, then waits until n have arrived or release() opened the
  // gate; with n = 2 the first caller blocks until the second arrives, and the second passes at
  // once.
  void arrive_and_wait_for(int n) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= n || open; });
  }
  void wait_open() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Set by each async test before dispatching; pair_up and held read it from the dispatcher's
// threads, so it must point at a Gate that is still alive.
Gate* g_gate = nullptr;
// Counts need_key body runs, so a test can show that refused arguments never reach the body.
int g_body_runs = 0;

Reply echo(const Args& a) { return answer_json(a.object()); }
// A missing, null or non-string agentId comes back as the argument error, worded as the
// ArgumentsAndAnswers cases show.
Reply need_key(const Args& a) {
  ++g_body_runs;
  auto id = a.get<std::string>("agentId");
  if (!id) return std::move(id).take_err();
  return answer_text(*id);
}
Reply typed(const Args& a) {
  // A negative count is refused by get<std::uint32_t> with "expected u32" rather than being
  // wrapped into a large number.
  auto n = a.get<std::uint32_t>("count");
  if (!n) return std::move(n).take_err();
  return answer_json(json::Value(*n));
}
Reply opt_key(const Args& a) {
  // A wrong type is an error; a missing key and an explicit null both give an empty optional,
  // answered as null.
  auto note = a.get_opt<std::string>("note");
  if (!note) return std::move(note).take_err();
  return *note ? answer_text(**note) : answer_null();
}
Reply fails(const Args&) { return err("读取配置文件失败: x"); }
// Async and throwing: the dispatcher is expected to turn the exception into a failed answer that
// names the command and the message.
Reply throws(const Args&) { throw std::runtime_error("boom"); }
Reply pair_up(const Args&) {
  g_gate->arrive_and_wait_for(2);
  std::lock_guard lock(g_gate->m);
  // Read under the gate's lock after both calls have passed arrive_and_wait_for(2), so each
  // answers 2 only when both were inside at once.
  return answer_json(json::Value(g_gate->arrived));
}
Reply held(const Args&) {
  g_gate->wait_open();
  return answer_text("done");
}

// Five sync and three async entries; the three async ones are the bodies that block or throw and
// need their own threads.
const Command kTestCommands[] = {
    {"echo", Kind::Sync, &echo},
    {"need_key", Kind::Sync, &need_key},
    {"typed", Kind::Sync, &typed},
    {"opt_key", Kind::Sync, &opt_key},
    {"fails", Kind::Sync, &fails},
    {"throws", Kind::Async, &throws},
    {"pair_up", Kind::Async, &pair_up},
    {"held", Kind::Async, &held},
};

class Dispatch : public ::testing::Test {
 protected:
  // Added for each test and removed in TearDown, so the extra names do not outlive the fixture.
  void SetUp() override { set_extra_commands_for_tests(kTestCommands); }
  void TearDown() override { set_extra_commands_for_tests({}); }
};

TEST_F(Dispatch, LooksNamesUpExactly) {
  const struct {
    std::string name;
    bool found;
  } cases[] = {
      {"echo", true},   {"Echo", false},  {"echo ", false}, {" echo", false},
      {"ech", false},   {"echo2", false}, {"", false},      {"abort_chat", false},
      // Real table entries match as exactly as the stand-ins do.
      {"Get_config", false}, {"get_config ", false}, {"GET_CONFIG", false}, {"get-config", false},
  };
  for (const auto& c : cases) {
    Answers answers;
    // The return value says whether the name was found; an unknown name must get no answer at all,
    // so its count is 0.
    EXPECT_EQ(dispatch_command(c.name, "{}", answers.fn()), c.found) << "'" << c.name << "'";
    EXPECT_EQ(answers.count(), c.found ? 1u : 0u) << "'" << c.name << "'";
  }
}

TEST_F(Dispatch, ArgumentsAndAnswers) {
  const struct {
    std::string command;
    std::string args;
    bool ok;
    std::string payload;
  } cases[] = {
      {"need_key", R"({"agentId":"a1"})", true, R"("a1")"},
      {"need_key", R"({"agentId":"a1","unused":[1,{"x":2}]})", true, R"("a1")"},
      {"need_key", "{}", false,
       "invalid args `agentId` for command `need_key`: command need_key missing required key agentId"},
      {"need_key", R"({"agentId":5})", false,
       "invalid args `agentId` for command `need_key`: invalid type: integer `5`, expected a string"},
      {"need_key", R"({"agentId":null})", false,
       "invalid args `agentId` for command `need_key`: invalid type: null, expected a string"},
      {"typed", R"({"count":-1})", false,
       "invalid args `count` for command `typed`: invalid value: integer `-1`, expected u32"},
      {"typed", R"({"count":7})", true, "7"},
      {"opt_key", "{}", true, "null"},
      {"opt_key", R"({"note":null})", true, "null"},
      {"opt_key", R"({"note":"中\t"})", true, "\"中\\t\""},
      {"opt_key", R"({"note":1})", false,
       "invalid args `note` for command `opt_key`: invalid type: integer `1`, expected a string"},
      {"echo", "", true, "{}"},
      {"echo", "null", true, "{}"},
      {"echo", R"({"b":1,"a":[]})", true, R"({"a":[],"b":1})"},
      {"echo", "not json", false, "invalid args for command `echo`: expected ident at line 1 column 2"},
      {"echo", "[1]", false,
       "invalid args for command `echo`: expected a JSON object of arguments, got array"},
      {"fails", "{}", false, "读取配置文件失败: x"},
  };
  for (const auto& c : cases) {
    Answers answers;
    // Every case names a known command, so dispatch returns true even when the arguments are
    // refused. From the cases: "" and "null" reach echo as an empty object, keys come back sorted
    // ({"b":1,"a":[]} becomes {"a":[],"b":1}), and anything that is not an object is refused
    // before the body runs.
    ASSERT_TRUE(dispatch_command(c.command, c.args, answers.fn()));
    auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1u) << c.command << " " << c.args;
    EXPECT_EQ(got[0].ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(got[0].payload, c.payload) << c.command << " " << c.args;
  }
}

TEST_F(Dispatch, BodyDoesNotRunWhenArgumentsAreRefused) {
  g_body_runs = 0;
  Answers answers;
  // "[" is not valid JSON, so the call is answered with an argument error and the body never runs.
  ASSERT_TRUE(dispatch_command("need_key", "[", answers.fn()));
  EXPECT_EQ(g_body_runs, 0);
  ASSERT_TRUE(dispatch_command("need_key", R"({"agentId":"x"})", answers.fn()));
  EXPECT_EQ(g_body_runs, 1);
}

TEST_F(Dispatch, SyncAnswersBeforeReturningOnTheCallingThread) {
  Answers answers;
  ASSERT_TRUE(dispatch_command("echo", "{}", answers.fn()));
  // The count is checked straight after the return, without waiting: a sync command must already
  // have answered.
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.wait_for(1)[0].thread, std::this_thread::get_id());
}

TEST_F(Dispatch, AsyncAnswersLaterOnItsOwnThread) {
  Gate gate;
  g_gate = &gate;
  Answers answers;
  ASSERT_TRUE(dispatch_command("held", "{}", answers.fn()));
  EXPECT_EQ(answers.count(), 0u);  // the body is still waiting at the gate
  gate.release();
  auto got = answers.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].payload, R"("done")");
  // The answer came from a thread other than the test's, so the body ran off the calling thread.
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

TEST_F(Dispatch, TwoAsyncCallsRunTogether) {
  // Each call waits until both have started, so they only both finish with
  // the count 2 when they ran at the same time.
  Gate gate;
  g_gate = &gate;
  Answers answers;
  ASSERT_TRUE(dispatch_command("pair_up", "{}", answers.fn()));
  ASSERT_TRUE(dispatch_command("pair_up", "{}", answers.fn()));
  auto got = answers.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& a : got) {
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.payload, "2");
  }
}

TEST_F(Dispatch, ThrowingBodyStillAnswers) {
  Answers answers;
  ASSERT_TRUE(dispatch_command("throws", "{}", answers.fn()));
  auto got = answers.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  // The failed answer wraps the exception's text with the command name.
  EXPECT_EQ(got[0].payload, "command `throws` failed: boom");
}

TEST(CommandTable, NamesAreSnakeCaseAndOnlySettingsCommandsAreSync) {
  const std::set<std::string_view> sync_names = {"get_app_version", "get_update_config",
                                                 "save_update_config_cmd", "skip_version",
                                                 "cancel_update"};
  auto table = command_table();
  // 115 is also the size of the page's list below; a change to one count must match the other.
  EXPECT_EQ(table.size(), 115u);
  std::set<std::string_view> seen;
  for (const Command& c : table) {
    EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    EXPECT_FALSE(c.name.empty());
    // Only lowercase ASCII letters and underscores pass, so digits, hyphens and capitals all fail.
    for (char ch : c.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << c.name;
    // Sync exactly for the five names in sync_names; every other command must be Async.
    EXPECT_EQ(c.kind == Kind::Sync, sync_names.count(c.name) == 1) << c.name;
    EXPECT_NE(c.body, nullptr) << c.name;
  }
}

// The page calls commands by these names and no others; a registration under
// a misspelt name would leave the page's call unanswered as "not found".
TEST(CommandTable, EveryRegisteredNameIsOneThePageCalls) {
  static const std::set<std::string_view> kPageCommands = {
      "add_available_model", "assign_skill_to_agent", "assign_skill_to_builtin_agent", "cancel_update",
      "check_brimhold_installed", "check_brimhold_update", "check_environment", "check_feishu_plugin",
      "check_gateway_status", "check_marlune_update", "check_port_in_use", "check_skill_requirements",
      "clear_channel_config", "connect_gateway", "create_agent", "create_cron_job", "create_session",
      "create_skill", "delete_agent", "delete_cron_job", "delete_provider", "delete_session", "delete_skill",
      "disconnect_gateway", "download_update", "duplicate_cron_job", "export_cron_jobs", "export_skill",
      "get_agent_bindings", "get_agent_by_id", "get_agent_skills", "get_agent_workspace_files", "get_agents",
      "get_agents_list", "get_ai_config", "get_ai_providers", "get_app_version", "get_available_channels",
      "get_brimhold_version", "get_builtin_agent_skills", "get_builtin_agent_workspace_files",
      "get_builtin_agents", "get_builtin_skills", "get_channels_config", "get_config", "get_cron_job",
      "get_cron_job_history", "get_cron_jobs", "get_cron_run_log_file_content", "get_cron_run_log_files",
      "get_cron_run_logs", "get_cron_stats", "get_dashboard_url", "get_env_value", "get_gateway_config",
      "get_logs", "get_models", "get_official_providers", "get_or_create_gateway_token", "get_sandbox_config",
      "get_sandbox_status", "get_service_status", "get_session_messages", "get_sessions", "get_skill_detail",
      "get_skills_list", "get_system_info", "get_update_config", "import_cron_jobs", "init_brimhold_config",
      "init_gateway_token", "install_brimhold", "install_feishu_plugin", "install_nodejs",
      "install_skill_dependency", "install_skill_from_zip", "install_update", "open_install_terminal",
      "open_skill_directory", "optimize_prompt", "patch_session", "remove_available_model",
      "remove_skill_from_agent", "remove_skill_from_builtin_agent", "restart_service", "run_brimhold_fix",
      "run_cron_job", "run_doctor", "save_agent_workspace_file", "save_builtin_agent_workspace_file",
      "save_channel_config", "save_config", "save_env_value", "save_gateway_config", "save_provider",
      "save_sandbox_config", "save_update_config_cmd", "send_chat_message", "set_agent_bindings",
      "set_default_agent", "set_primary_model", "skip_version", "start_channel_login", "start_service",
      "stop_service", "test_ai_connection", "test_channel", "toggle_cron_job", "uninstall_brimhold",
      "update_agent", "update_brimhold", "update_cron_job", "update_skill_config", "validate_cron_expression",
      "validate_sandbox_config_cmd",
  };
  // Checks the list itself: a name written twice would collapse in the set and bring the count
  // below 115.
  ASSERT_EQ(kPageCommands.size(), 115u);
  std::set<std::string_view> registered;
  for (const Command& c : command_table()) {
    // Every registered name must be one the page calls; the loop after it checks the other
    // direction.
    EXPECT_EQ(kPageCommands.count(c.name), 1u) << "unknown command name: " << c.name;
    registered.insert(c.name);
  }
  // And the other way round: a command the page calls that nobody registered
  // would answer "not found" to every call.
  for (std::string_view name : kPageCommands) {
    EXPECT_EQ(registered.count(name), 1u) << "the page calls an unregistered command: " << name;
  }
}

}  // namespace
}  // namespace marlune::command
