/*
 * Exercises the cron job commands end to end against a temporary home directory, calling each
 * command through a plain function pointer with an Args object and checking its reply either as
 * parsed JSON or as exact text. Several tests create jobs and then edit the stored jobs.json
 * directly to plant run state, then check how update, toggle, duplicate, history, export and
 * import treat that state. Other tests cover id allocation with a scripted id source, stats
 * counting at time boundaries, run-log reading from the runs folder, and a forced run sent to a
 * fake gateway. The fixture resets the global gateway connection, port and timing overrides after
 * each test, so one test's gateway setup never reaches the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <unordered_set>
#include <thread>

#include "command/command.hpp"
#include "commands/cron/cron.hpp"
#include "commands/cron/run_logs.hpp"
#include "unit/gateway/client/test_support.hpp"

namespace marlune::cron {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::TempHome;

using Body = command::Reply (*)(const command::Args&);

// Each test gets its own TempHome, so the job store and the runs folder start empty.
class CronJobs : public ::testing::Test {
 protected:
  // RunNowThroughTheGateway stores a connection and sets port and timing overrides globally;
  // without this reset, later tests would reuse them.
  void TearDown() override {
    gateway::clear_gateway_connection();
    gateway::set_gateway_port_for_tests(std::nullopt);
    gateway::set_gateway_timing_for_tests(std::nullopt);
  }
  // Gives either the parsed reply or {"error": message}, so a test checks both outcomes by
  // indexing. A successful reply that is not valid JSON makes json::parse throw.
  static json call(Body body, const char* name, json args = json::object()) {
    auto reply = body(command::Args(name, std::move(args)));
    if (!reply.ok()) return json{{"error", reply.error()}};
    return json::parse(*reply);
  }
  // Keeps the reply as raw text so tests can pin key order and formatting exactly; failures come
  // back prefixed with "error: ".
  static std::string text(Body body, const char* name, json args = json::object()) {
    auto reply = body(command::Args(name, std::move(args)));
    return reply.ok() ? *reply : "error: " + reply.error();
  }
  // Reads the whole store file as it is on disk, so tests can compare bytes before and after a
  // failing command.
  std::string store_text() const {
    std::ifstream in(home_.gateway_home() + "/cron/jobs.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // create_cron_job expects the job fields nested under "params".
  json create(json params) { return call(create_cron_job, "create_cron_job", {{"params", std::move(params)}}); }

  TempHome home_;
};

// An every-minute schedule with no anchor: a new job's first next run is its creation time plus
// 60000 ms.
const json kEvery = {{"kind", "every"}, {"everyMs", 60000}};
const json kEvent = {{"kind", "systemEvent"}, {"text", "t"}};

TEST_F(CronJobs, CreateFillsDefaultsAndAppends) {
  EXPECT_EQ(text(get_cron_jobs, "get_cron_jobs"), R"({"jobs":[],"total":0,"enabledCount":0,"runningCount":0})");
  // An explicit null for enabled is treated like an absent field and takes the default true.
  const json a = create({{"name", "a"}, {"schedule", kEvery}, {"payload", kEvent}, {"enabled", nullptr}});
  ASSERT_FALSE(a.contains("error")) << a;
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["sessionTarget"], "main");
  EXPECT_EQ(a["wakeMode"], "next-heartbeat");
  EXPECT_EQ(a["deleteAfterRun"], false);
  // Optional fields that were not given are left out of the reply rather than written as null.
  EXPECT_FALSE(a.contains("agentId") || a.contains("delivery") || a.contains("sessionKey"));
  EXPECT_EQ(a["createdAtMs"], a["updatedAtMs"]);
  EXPECT_EQ(a["state"]["nextRunAtMs"].get<uint64_t>(), a["createdAtMs"].get<uint64_t>() + 60000);
  // The store is written with a two-space indent, and version comes before jobs.
  EXPECT_TRUE(store_text().starts_with("{\n  \"version\": 1,\n  \"jobs\": [\n"));

  // A cron expression that does not parse gives no next run, so with enabled false the state
  // object stays empty.
  const json b = create({{"name", "b"}, {"schedule", {{"kind", "cron"}, {"expr", "bad"}}}, {"payload", kEvent},
                         {"enabled", false}});
  EXPECT_EQ(b["enabled"], false);
  EXPECT_EQ(b["state"], json::object());
  const json list = call(get_cron_jobs, "get_cron_jobs");
  EXPECT_EQ(list["total"], 2);
  // Only a is enabled, and b was appended after a, so it sits at index 1.
  EXPECT_EQ(list["enabledCount"], 1);
  EXPECT_EQ(list["jobs"][1]["id"], b["id"]);

  struct Bad {
    json params;
    const char* part;
  };
  // Each case must fail with a message that contains the given part; the array case passes the
  // params positionally with the wrong number of elements.
  for (const Bad& c : {Bad{{{"schedule", kEvery}}, "missing field `name`"},
                       Bad{{{"name", "x"}, {"schedule", kEvery}, {"payload", kEvent}, {"enabled", "false"}},
                           "expected a boolean"},
                       Bad{{{"name", "x"}, {"schedule", kEvery}, {"payload", kEvent}, {"delivery", "none"}},
                           "expected struct CronDelivery"},
                       Bad{json::array({"x"}), "struct CreateCronJobParams with 11 elements"}}) {
    SCOPED_TRACE(c.params.dump());
    const json r = create(c.params);
    ASSERT_TRUE(r.contains("error"));
    EXPECT_NE(r["error"].get<std::string>().find(c.part), std::string::npos) << r;
  }
  // The id is not trimmed: with a leading space it names no job, and the error quotes the id
  // exactly as given.
  EXPECT_EQ(call(get_cron_job, "get_cron_job", {{"jobId", " " + a["id"].get<std::string>()}})["error"],
            "定时任务 ' " + a["id"].get<std::string>() + "' 不存在");
}

TEST_F(CronJobs, EditingCommands) {
  const json a = create({{"name", "a"}, {"schedule", kEvery}, {"payload", kEvent}, {"agentId", "main"}});
  const std::string id = a["id"];
  // Run state the gateway wrote survives an update and a toggle.
  std::string store = store_text();
  // Splicing just after the state brace leaves the JSON valid only because the injected fields end
  // in a comma and the state already holds nextRunAtMs.
  const std::string marker = "\"state\": {";
  store.replace(store.find(marker), marker.size(), "\"state\": {\n        \"lastRunAtMs\": 5,\n        \"lastRunStatus\": \"ok\",");
  home_.write("cron/jobs.json", store);

  // A null agentId keeps the stored "main". A past "at" time gives no next run, so the state keeps
  // only the planted last-run fields.
  json u = call(update_cron_job, "update_cron_job",
                {{"params", {{"jobId", id}, {"agentId", nullptr}, {"enabled", false},
                             {"schedule", {{"kind", "at"}, {"at", "2020-01-01T00:00:00Z"}}}}}});
  EXPECT_EQ(u["agentId"], "main");
  EXPECT_EQ(u["enabled"], false);
  EXPECT_EQ(u["schedule"], json({{"kind", "at"}, {"at", "2020-01-01T00:00:00Z"}}));
  EXPECT_EQ(u["state"], json({{"lastRunAtMs", 5}, {"lastRunStatus", "ok"}}));

  u = call(update_cron_job, "update_cron_job", {{"params", {{"jobId", id}, {"schedule", kEvery}}}});
  EXPECT_TRUE(u["state"].contains("nextRunAtMs"));  // set even while disabled
  // Disabling drops nextRunAtMs but keeps the last-run fields; enabling again recomputes the next
  // run beside them.
  json t = call(toggle_cron_job, "toggle_cron_job", {{"jobId", id}, {"enabled", false}});
  EXPECT_EQ(t["state"], json({{"lastRunAtMs", 5}, {"lastRunStatus", "ok"}}));
  t = call(toggle_cron_job, "toggle_cron_job", {{"jobId", id}, {"enabled", true}});
  EXPECT_TRUE(t["state"].contains("nextRunAtMs"));
  EXPECT_TRUE(t["state"].contains("lastRunAtMs"));

  // Each duplicate gets a fresh id and one more suffix on its name, so a copy of a copy carries it
  // twice. Its state holds only a computed next run, with no run history.
  const json d1 = call(duplicate_cron_job, "duplicate_cron_job", {{"jobId", id}});
  const json d2 = call(duplicate_cron_job, "duplicate_cron_job", {{"jobId", d1["id"]}});
  EXPECT_EQ(d1["name"], "a (副本)");
  EXPECT_EQ(d2["name"], "a (副本) (副本)");
  EXPECT_NE(d1["id"], d2["id"]);
  EXPECT_FALSE(d1["state"].contains("lastRunAtMs"));
  EXPECT_TRUE(d1["state"].contains("nextRunAtMs"));

  // update takes jobId inside params, while duplicate and delete take it at the top level. For an
  // unknown id each returns the not-found error and leaves the store byte-for-byte unchanged.
  for (Body body : {&update_cron_job, &duplicate_cron_job, &delete_cron_job}) {
    const std::string before = store_text();
    json args = body == &update_cron_job ? json{{"params", {{"jobId", "nope"}}}} : json{{"jobId", "nope"}};
    EXPECT_EQ(call(body, "x", args)["error"], "定时任务 'nope' 不存在");
    EXPECT_EQ(store_text(), before);
  }
  // The reply is a bare JSON string; after the delete, the two duplicates remain.
  EXPECT_EQ(call(delete_cron_job, "delete_cron_job", {{"jobId", id}}), json("定时任务 '" + id + "' 已删除"));
  EXPECT_EQ(call(get_cron_jobs, "get_cron_jobs")["total"], 2);
}

// 100 creates run at once. All must be stored with distinct ids, which needs each create's
// read-modify-write of the store to see the jobs the others wrote.
TEST_F(CronJobs, ConcurrentCreatesLoseNothingAndShareNoId) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([i] {
      command::Args args("create_cron_job",
                         json{{"params", {{"name", std::to_string(i)}, {"schedule", kEvery}, {"payload", kEvent}}}});
      EXPECT_TRUE(create_cron_job(args).ok());
    });
  }
  for (auto& t : threads) t.join();
  const json list = call(get_cron_jobs, "get_cron_jobs");
  ASSERT_EQ(list["total"], 100);
  std::set<std::string> ids, names;
  for (const auto& j : list["jobs"]) {
    ids.insert(j["id"]);
    names.insert(j["name"]);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(names.size(), 100u);
}

// Candidate ids from a fixed list, so that collisions are certain rather than
// one chance in four billion.
std::vector<std::string> g_scripted_ids;
std::size_t g_scripted_next = 0;
// Hands out the scripted ids in order; at() throws if a case draws more than its script holds.
std::string scripted_id() { return g_scripted_ids.at(g_scripted_next++); }

TEST_F(CronJobs, FreshIdsAvoidTakenOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> taken;
    std::vector<std::string> draws;
    std::string want;
  };
  // In the second case the first three draws are taken ids, including a repeat, so exactly four
  // draws are needed and the fourth is returned.
  const Case cases[] = {
      {"first draw free", {"cron-00000001"}, {"cron-0000000a"}, "cron-0000000a"},
      {"taken ids drawn again", {"cron-00000001", "cron-00000002"},
       {"cron-00000002", "cron-00000001", "cron-00000002", "cron-0000000b"}, "cron-0000000b"},
      {"empty store", {}, {"cron-0000000c"}, "cron-0000000c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CronJob> jobs(c.taken.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].id = c.taken[i];
    g_scripted_ids = c.draws;
    g_scripted_next = 0;
    EXPECT_EQ(unused_job_id(jobs, &scripted_id), c.want);
    // All scripted draws are used and none is left over, so drawing stops at the first free id.
    EXPECT_EQ(g_scripted_next, c.draws.size());

    // Many ids at once: each one joins the taken set, so a repeat of an id
    // handed out a moment ago is drawn again too.
    std::unordered_set<std::string> taken(c.taken.begin(), c.taken.end());
    // The replayed script ends with c.want and then a new id. The second take redraws c.want,
    // which the first take added to the taken set, then accepts "cron-0000000f".
    g_scripted_ids = c.draws;
    g_scripted_ids.push_back(c.want);
    g_scripted_ids.push_back("cron-0000000f");
    g_scripted_next = 0;
    EXPECT_EQ(take_unused_job_id(taken, &scripted_id), c.want);
    EXPECT_EQ(take_unused_job_id(taken, &scripted_id), "cron-0000000f");
    EXPECT_TRUE(taken.count(c.want) && taken.count("cron-0000000f"));
  }
  // The real source draws the "cron-" form with eight hex digits.
  std::vector<CronJob> none;
  // Called without a source, so the default source supplies the draw.
  const std::string id = unused_job_id(none);
  EXPECT_TRUE(std::regex_match(id, std::regex("cron-[0-9a-f]{8}"))) << id;
}

TEST(CronStats, Boundaries) {
  // The lambdas below pass the expected counts in the order total, enabled, disabled, running,
  // pending, ok, bad, recent, with total fixed at 1 and disabled at 1 - enabled.
  const uint64_t now = 200'000'000;
  using Opt = std::optional<uint64_t>;
  auto job = [](bool enabled, Opt next, Opt running, Opt last, std::optional<std::string> status) {
    CronJob j;
    j.enabled = enabled;
    j.state.next_run_at_ms = next;
    j.state.running_at_ms = running;
    j.state.last_run_at_ms = last;
    j.state.last_run_status = std::move(status);
    return j;
  };
  struct Case {
    const char* name;
    CronJob job;
    CronStats want;
  };
  auto stats = [](uint64_t en, uint64_t running, uint64_t pending, uint64_t ok, uint64_t bad, uint64_t recent) {
    return CronStats{1, en, 1 - en, running, pending, ok, bad, recent};
  };
  const Opt none;
  // Pending needs an enabled job whose next run is strictly after now (now + 1 counts, now does
  // not). Running counts even for a disabled job and a start time of 0. A run is recent only if it
  // is under 86,400,000 ms old, and ok and bad count only recent runs: "ok" is ok, "error" is bad,
  // and "OK" is neither.
  const Case cases[] = {
      {"disabled, future next run", job(false, now + 1, none, none, {}), stats(0, 0, 0, 0, 0, 0)},
      {"next run equal to now", job(true, now, none, none, {}), stats(1, 0, 0, 0, 0, 0)},
      {"next run later", job(true, now + 1, none, none, {}), stats(1, 0, 1, 0, 0, 0)},
      {"running while disabled", job(false, none, 0, none, {}), stats(0, 1, 0, 0, 0, 0)},
      {"last run exactly a day ago", job(true, none, none, now - 86'400'000, "ok"), stats(1, 0, 0, 0, 0, 0)},
      {"one ms later", job(true, none, none, now - 86'399'999, "ok"), stats(1, 0, 0, 1, 0, 1)},
      {"error", job(false, none, none, now, "error"), stats(0, 0, 0, 0, 1, 1)},
      {"other status", job(true, none, none, now, "OK"), stats(1, 0, 0, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CronStats got = count_stats({c.job}, now);
    // The stats are compared as encoded JSON text, so a mismatch prints every field.
    EXPECT_EQ(rec::encode(got).dump(), rec::encode(c.want).dump());
  }
}

TEST_F(CronJobs, HistoryExportImport) {
  // With no jobs, the export is the text "[]" wrapped in a JSON string.
  EXPECT_EQ(call(export_cron_jobs, "export_cron_jobs"), json("[]"));
  const json a = create({{"name", "a"}, {"schedule", kEvery}, {"payload", kEvent}});
  const std::string id = a["id"];
  EXPECT_EQ(text(get_cron_job_history, "h", {{"jobId", id}}), "[]");
  std::string store = store_text();
  // 10 is the length of "\"state\": {"; the planted lastRunAtMs becomes a history entry.
  store.replace(store.find("\"state\": {"), 10, "\"state\": {\n        \"lastRunAtMs\": 7,");
  home_.write("cron/jobs.json", store);
  // The only run fact stored is its time, so duration, error and status come back as null.
  EXPECT_EQ(text(get_cron_job_history, "h", {{"jobId", id}}),
            R"([{"durationMs":null,"error":null,"status":null,"timestamp":7}])");
  EXPECT_EQ(text(get_cron_job_history, "h", {{"jobId", id}, {"limit", 0}}), "[]");
  EXPECT_EQ(call(get_cron_job_history, "h", {{"jobId", "x"}})["error"], "定时任务 'x' 不存在");

  // The export is the store's job array, pretty-printed inside a string. Importing it appends
  // copies with new ids that keep their run state.
  const json exported = call(export_cron_jobs, "export_cron_jobs");
  ASSERT_TRUE(exported.is_string());
  EXPECT_TRUE(exported.get<std::string>().starts_with("[\n  {\n    \"id\": \"" + id + "\""));
  const json imported = call(import_cron_jobs, "import_cron_jobs", {{"jobsJson", exported}});
  ASSERT_EQ(imported["total"], 2) << imported;
  EXPECT_NE(imported["jobs"][1]["id"], id);
  EXPECT_EQ(imported["jobs"][1]["state"]["lastRunAtMs"], 7);

  const std::string before = store_text();
  // A non-array, an array of incomplete jobs, and trailing text after valid JSON all fail with the
  // parse-error prefix, and the store is left untouched.
  for (const char* bad : {"{}", "[{\"id\":\"a\"}]", "[] x"}) {
    SCOPED_TRACE(bad);
    const json r = call(import_cron_jobs, "import_cron_jobs", {{"jobsJson", bad}});
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("解析导入数据失败: ")) << r;
  }
  EXPECT_EQ(store_text(), before);
}

TEST_F(CronJobs, Validation) {
  EXPECT_EQ(text(validate_cron_expression, "v", {{"expr", "  "}}),
            R"({"valid":false,"error":"Cron 表达式不能为空","nextRuns":[]})");
  // Five fields are rejected. A seven-field expression whose only year has passed is valid, but it
  // lists no next runs.
  EXPECT_EQ(text(validate_cron_expression, "v", {{"expr", "0 * * * *"}}),
            R"({"valid":false,"error":"无效的 Cron 表达式: Invalid expression: Invalid cron expression.","nextRuns":[]})");
  EXPECT_EQ(text(validate_cron_expression, "v", {{"expr", "0 0 0 1 1 * 2020"}}),
            R"({"valid":true,"nextRuns":[],"description":"每月 1 号"})");
  // From 1000 ms, the next runs of every fifth minute at second 0 are the multiples of 300,000 ms.
  const CronValidation v = validate_expression("0 */5 * * * *", 1'000);
  ASSERT_TRUE(v.valid);
  EXPECT_EQ(v.next_runs, (std::vector<uint64_t>{300'000, 600'000, 900'000, 1'200'000, 1'500'000}));
  EXPECT_EQ(v.description, "每 5 分钟, 每小时");
}

TEST_F(CronJobs, RunLogs) {
  // With no runs folder, both listings are empty rather than errors.
  EXPECT_EQ(text(get_cron_run_logs, "l", {{"jobId", "j"}}), R"({"entries":[],"total":0,"hasMore":false})");
  EXPECT_EQ(text(get_cron_run_log_files, "f"), R"({"files":[],"total":0})");
  // Only four lines are read as entries. The rest are blank, carry a duplicate key, are cut off,
  // or have a negative or fractional ts or no action. A null status and the unknown "extra" key
  // are dropped, and the final line is read without a trailing newline.
  home_.write("cron/runs/j.jsonl",
              "{\"ts\":1,\"jobId\":\"j\",\"action\":\"start\"}\n"
              "\n"
              "   \r\n"
              "{\"ts\":3,\"jobId\":\"j\",\"action\":\"finished\",\"status\":null,\"extra\":1}\r\n"
              "{\"ts\":5,\"ts\":6,\"jobId\":\"j\",\"action\":\"dup\"}\n"
              "{\"jobId\":\"j\",\"ts\":3,\"action\":\"same ts, later line\",\"durationMs\":12}\n"
              "{\"ts\":9,\"jobId\":\"j\",\"action\":\"broken\"\n"
              "{\"ts\":-1,\"jobId\":\"j\",\"action\":\"negative\"}\n"
              "{\"ts\":8,\"jobId\":\"j\"}\n"
              "{\"ts\":2.5,\"jobId\":\"j\",\"action\":\"fraction\"}\n"
              "{\"ts\":4,\"jobId\":\"j\",\"action\":\"start\",\"model\":\"m\"}");
  home_.write("cron/runs/other.json", "");
  home_.write("cron/runs/a.b.jsonl", "x\n");
  // Entries come newest first, and the two ts 3 entries keep their order in the file.
  EXPECT_EQ(text(get_cron_run_logs, "l", {{"jobId", "j"}}),
            R"({"entries":[{"ts":4,"jobId":"j","action":"start","model":"m"},)"
            R"({"ts":3,"jobId":"j","action":"finished"},)"
            R"({"ts":3,"jobId":"j","action":"same ts, later line","durationMs":12},)"
            R"({"ts":1,"jobId":"j","action":"start"}],"total":4,"hasMore":false})");
  // total counts the entries returned, so a limit lowers it.
  EXPECT_EQ(call(get_cron_run_logs, "l", {{"jobId", "j"}, {"limit", 2}})["total"], 2);
  EXPECT_EQ(call(get_cron_run_logs, "l", {{"jobId", "j"}, {"limit", 0}})["total"], 0);
  // Files are named without the .jsonl extension; the full file name is reported as missing.
  EXPECT_EQ(call(get_cron_run_log_file_content, "c", {{"fileName", "j"}})["total"], 4);
  EXPECT_EQ(call(get_cron_run_log_file_content, "c", {{"fileName", "j.jsonl"}})["error"], "日志文件 'j.jsonl' 不存在");

  const json files = call(get_cron_run_log_files, "f");
  ASSERT_EQ(files["total"], 2) << files;
  std::map<std::string, uint64_t> counts;
  for (const auto& f : files["files"]) counts[f["name"]] = f["entryCount"];
  // entryCount counts the non-blank lines whether or not they parse: j has nine. other.json is not
  // listed because only .jsonl files count.
  EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{"j", 9}, {"a.b", 1}}));

  // Ids and names never leave the runs folder.
  home_.write("cron/secret.jsonl", "{\"ts\":1,\"jobId\":\"s\",\"action\":\"leak\"}\n");
  // "../" is not followed out of the runs folder: the file one level up reads as absent.
  EXPECT_EQ(call(get_cron_run_logs, "l", {{"jobId", "../secret"}})["total"], 0);
  EXPECT_EQ(call(get_cron_run_log_file_content, "c", {{"fileName", "../secret"}})["error"],
            "日志文件 '../secret' 不存在");
}

TEST(CronRunLogs, NewestFirstAgreesWithFullSort) {
  // Lines in the gateway's layout, out of order, some broken: the quick
  // path gives what reading every line would.
  std::string text;
  std::vector<uint64_t> readable;
  for (int i = 0; i < 400; ++i) {
    // ts takes repeated, unordered values in 0..130, so there are many ties whose file order must
    // be kept.
    const uint64_t ts = (i * 7919) % 131;
    // The line for i = 0 falls here too; these lines and the duplicate-ts lines below are
    // unreadable and are left out of the expected list.
    if (i % 17 == 0) {
      text += "{\"ts\":" + std::to_string(ts) + ",\"jobId\":\"j\"}\n";  // no action
    } else if (i % 13 == 0) {
      text += "{\"ts\":" + std::to_string(ts) + ",\"jobId\":\"j\",\"action\":\"a\",\"ts\":1}\n";
    } else {
      text += "{\"ts\":" + std::to_string(ts) + ",\"jobId\":\"j\",\"action\":\"" + std::to_string(i) + "\"}\n";
      readable.push_back(ts);
    }
  }
  // A stable descending sort keeps file order among equal ts, which is the order expected of the
  // quick path.
  std::stable_sort(readable.begin(), readable.end(), std::greater<>());
  // The limits cover zero, a few, and more than the number of readable lines.
  for (std::size_t limit : {0u, 1u, 50u, 200u, 1000u}) {
    SCOPED_TRACE(limit);
    const auto got = newest_run_log_entries(text, limit);
    ASSERT_EQ(got.size(), std::min(limit, readable.size()));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ts, readable[i]);
  }
}

TEST_F(CronJobs, RunNowThroughTheGateway) {
  // The fake always answers: its frame waits keep room for a loaded machine.
  gateway::set_gateway_timing_for_tests(testing::kPatientTiming);
  // Port 1 is expected to have nothing listening, so the call reports that the gateway is not
  // running before the job is even looked up.
  gateway::set_gateway_port_for_tests(uint16_t(1));
  EXPECT_EQ(call(run_cron_job, "r", {{"jobId", "x"}})["error"], "Gateway 服务未运行，请先启动 Brimhold 服务");

  FakeGateway fake(json{{"token", "tok"}});
  const json a = create({{"name", "a"}, {"schedule", kEvery}, {"payload", kEvent}});
  // No settings stored and no configuration: the auto-connection fails.
  EXPECT_EQ(call(run_cron_job, "r", {{"jobId", a["id"]}})["error"], "未连接到 Gateway，请先配置并连接");
  // A config that gives the fake's port and token lets the auto-connection succeed, and the
  // connection is then stored for later calls.
  home_.write("brimhold.json",
              json{{"gateway", {{"port", fake.port()}, {"auth", {{"token", "tok"}}}}}}.dump());
  EXPECT_EQ(text(run_cron_job, "r", {{"jobId", a["id"]}}),
            R"({"jobId":")" + a["id"].get<std::string>() +
                R"(","status":"enqueued","summary":"已加入任务运行队列，运行结果请查看执行日志","sessionId":"run-1"})");
  ASSERT_TRUE(gateway::stored_gateway_connection().has_value());
  EXPECT_EQ(gateway::stored_gateway_connection()->url, fake.url());
  // Stored settings are used now; the unknown id is the gateway's to refuse.
  const json refused = call(run_cron_job, "r", {{"jobId", "cron-unknown"}});
  EXPECT_NE(refused["error"].get<std::string>().find("unknown cron job id: cron-unknown"), std::string::npos)
      << refused;
  // The request frames the fake saw must include a cron.run with mode "force".
  bool sent = false;
  for (const auto& line : fake.received()) {
    const json frame = json::parse(line);
    if (frame.value("method", "") == "cron.run") {
      EXPECT_EQ(frame["params"]["mode"], "force");
      sent = true;
    }
  }
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace marlune::cron
